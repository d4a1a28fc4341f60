package com.vop.data;

/** The SDK class without Call. */
public class CCInterface {
    public static native void OnResult(String name, String data);
}
