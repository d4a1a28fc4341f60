package exshell.host;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * Leaving the app on the host: ExitGame asks the host program's frame loop to return (through the
 * native nativeQuit) and raises a flag the host program and tests can read. Also the stand-ins'
 * way to the frame loop's game time for their reports (HostBootstrap.Reporter).
 */
public final class HostApp {
    private static final AtomicInteger exits = new AtomicInteger();
    /** False once the report natives were found missing (a JVM started without the launcher). */
    private static volatile boolean reportNatives = true;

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

    /**
     * Registers a report due after `delayMillis` of game time and not before the report `after`
     * (or -1); its token, or -1 when reports wait in real time, as they do without the natives.
     */
    static long reportBegin(long delayMillis, long after) {
        if (!reportNatives) return -1;
        try {
            return nativeReportBegin(delayMillis, after);
        } catch (UnsatisfiedLinkError e) {
            reportNatives = false;
            return -1;
        }
    }

    /** Blocks until the frame loop has reached the time of the report `token`. */
    static void reportAwait(long token) {
        nativeReportAwait(token);
    }

    /** The report `token` has run; called once for each token reportBegin gave. */
    static void reportEnd(long token) {
        nativeReportEnd(token);
    }

    /** Ends the host program's frame loop; registered by the host's JVM launcher. */
    private static native void nativeQuit();

    private static native long nativeReportBegin(long delayMillis, long after);

    private static native void nativeReportAwait(long token);

    private static native void nativeReportEnd(long token);
}
