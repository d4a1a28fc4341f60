package exshell.host;

import java.util.ArrayList;
import java.util.List;

/**
 * The device on the host: an identifier from the system property "exshell.deviceId" (a stable
 * default otherwise, or what a test set, null included) and a clipboard kept in memory.
 */
public final class HostDevice {
    public static final String DEFAULT_DEVICE_ID = "exshell-host-device";

    private static boolean idSet = false;
    private static String id = null;
    private static int idQueries = 0;
    private static boolean copyFails = false;
    private static final List<String> copies = new ArrayList<>();

    private HostDevice() {}

    public static synchronized String deviceId() {
        idQueries++;
        return idSet ? id : System.getProperty("exshell.deviceId", DEFAULT_DEVICE_ID);
    }

    /** Overrides the identifier (null: the device has none) until reset(). */
    public static synchronized void setDeviceId(String value) {
        idSet = true;
        id = value;
    }

    public static synchronized int deviceIdQueries() {
        return idQueries;
    }

    /** Makes copy() throw until reset(), as a clipboard the system refuses would. */
    public static synchronized void setCopyFails(boolean fails) {
        copyFails = fails;
    }

    public static synchronized void copy(String text) {
        if (copyFails) throw new IllegalStateException("clipboard unavailable");
        copies.add(text);
        HostBootstrap.print("[clipboard] " + text);
    }

    /** The clipboard's text: the last one copied, "" when nothing was. */
    public static synchronized String clipboard() {
        return copies.isEmpty() ? "" : copies.get(copies.size() - 1);
    }

    public static synchronized int copyCount() {
        return copies.size();
    }

    public static synchronized void reset() {
        idSet = false;
        id = null;
        idQueries = 0;
        copyFails = false;
        copies.clear();
    }
}
