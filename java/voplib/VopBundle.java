package voplib;

import exshell.host.HostDevice;

/** Device services: the device identifier and the clipboard. */
public class VopBundle {
    /** The device identifier, or null when the device has none. */
    public static String GetDeviceID() {
        return HostDevice.deviceId();
    }

    public static void CopyPasteBoard(String text) {
        HostDevice.copy(text);
    }
}
