package exshell.host;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * Leaving the app on the host: ExitGame asks the host program's frame loop to return (through the
 * native nativeQuit) and raises a flag the host program and tests can read.
 */
public final class HostApp {
    private static final AtomicInteger exits = new AtomicInteger();

    private HostApp() {}

    public static void exitGame() {
        exits.incrementAndGet();
        HostBootstrap.print("[app] exit requested");
        try {
            nativeQuit();
        } catch (UnsatisfiedLinkError e) {
            HostBootstrap.print("[app] no frame loop to end: " + e);
        }
    }

    /** How many times the app asked to leave since the last clear. */
    public static int exitCount() {
        return exits.get();
    }

    public static void clearExit() {
        exits.set(0);
    }

    /** Ends the host program's frame loop; registered by the host's JVM launcher. */
    private static native void nativeQuit();
}
