package exshell.host;

/** Loads the core library, as the app's own bootstrap does. */
public final class HostBootstrap {
    static {
        System.loadLibrary(System.getProperty("exshell.library", "exshell"));
    }

    private HostBootstrap() {}

    public static void start() {}
}
