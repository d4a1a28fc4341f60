package voplib;

import exshell.host.HostAlerts;

/** Modal alerts with 0 to 4 buttons; exactly one OnAlertCallBack follows each ShowAlert. */
public class KivAlert {
    public static void ShowAlert(String title, String message) {
        HostAlerts.show(title, message);
    }

    public static void ShowAlert(String title, String message, String b1) {
        HostAlerts.show(title, message, b1);
    }

    public static void ShowAlert(String title, String message, String b1, String b2) {
        HostAlerts.show(title, message, b1, b2);
    }

    public static void ShowAlert(String title, String message, String b1, String b2, String b3) {
        HostAlerts.show(title, message, b1, b2, b3);
    }

    public static void ShowAlert(String title, String message, String b1, String b2, String b3, String b4) {
        HostAlerts.show(title, message, b1, b2, b3, b4);
    }

    /** Reports the dismissal of the alert shown last, with the index of the pressed button. */
    public static native void OnAlertCallBack(int index);
}
