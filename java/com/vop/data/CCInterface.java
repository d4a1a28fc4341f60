package com.vop.data;

import exshell.host.HostSdk;

/** The request channel to the outside SDK; every result comes back through OnResult. */
public class CCInterface {
    public static void Call(String name, String data) {
        HostSdk.call(name, data);
    }

    /** Delivers one SDK result to native code; any thread. */
    public static native void OnResult(String name, String data);
}
