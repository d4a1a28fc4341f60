package exshell.host;

import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

/**
 * Loads the core library the way a device's activity does, so that its load hook runs. The host
 * launcher calls start() once after creating the JVM. The library name can be changed with the
 * system property "exshell.library" (default "exshell"); it is looked up on java.library.path.
 */
public final class HostBootstrap {
    static {
        System.loadLibrary(System.getProperty("exshell.library", "exshell"));
    }

    private HostBootstrap() {}

    public static void start() {}

    /** Terminal output of the stand-ins, silenced by EXSHELL_LOG_QUIET=1 as the engine log is. */
    static void print(String line) {
        if (!"1".equals(System.getenv("EXSHELL_LOG_QUIET"))) {
            System.out.println(line);
            System.out.flush();
        }
    }

    /** A Java thread of its own that runs reports to native code one after another, in order. */
    static ExecutorService reporter(String name) {
        return Executors.newSingleThreadExecutor(r -> {
            Thread t = new Thread(r, name);
            t.setDaemon(true);
            return t;
        });
    }

    /** Runs one report; a report must never take the JVM down, so failures are only printed. */
    static void report(String name, long delayMillis, Runnable report) {
        try {
            if (delayMillis > 0) Thread.sleep(delayMillis);
            report.run();
        } catch (Throwable e) {
            print("[" + name + "] report failed: " + e);
        }
    }
}
