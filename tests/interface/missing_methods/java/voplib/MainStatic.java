package voplib;

/** The app's entry class without ExitGame. */
public class MainStatic {
    public static native void init(String packageId);

    public static native boolean onBack();
}
