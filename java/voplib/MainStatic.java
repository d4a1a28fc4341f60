package voplib;

import exshell.host.HostApp;

/** The app's entry points: the package id and the back key reach native code, leaving reaches the host. */
public class MainStatic {
    /** Hands the app's package id to native code. */
    public static native void init(String packageId);

    /** Asks native code whether it handled the back key. */
    public static native boolean onBack();

    /** Native code asks to leave the app. */
    public static void ExitGame() {
        HostApp.exitGame();
    }
}
