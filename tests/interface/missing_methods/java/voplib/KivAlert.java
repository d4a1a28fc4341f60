package voplib;

/** The alert class without any ShowAlert. */
public class KivAlert {
    public static native void OnAlertCallBack(int index);
}
