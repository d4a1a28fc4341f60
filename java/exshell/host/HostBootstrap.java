package exshell.host;

import java.util.ArrayDeque;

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

    /**
     * A Java thread of its own that runs reports to native code one after another, in order. A
     * report's delay is real time, or game time when the host program asks for it (exshell run
     * --fast): the report is then registered with native code as it is posted, and the frame loop
     * lets it run once the game has reached its time and waits for it to end.
     */
    static final class Reporter {
        private final String name;
        private final ArrayDeque<Runnable> queue = new ArrayDeque<>();  // guarded by this
        private Thread thread;  // started at the first post; guarded by this
        private long last = -1;

        private Reporter(String name) {
            this.name = name;
        }

        /** Runs `report` on this reporter's thread after `delayMillis`, after earlier reports. */
        void post(long delayMillis, Runnable report) {
            // Registering and queueing under one lock keeps the registered order that of the queue.
            synchronized (this) {
                long token = HostApp.reportBegin(delayMillis, last);
                if (token >= 0) last = token;
                queue.add(new Run(this, token, delayMillis, report));
                if (thread == null) {
                    thread = new Thread(new Work(this), "exshell-" + name);
                    thread.setDaemon(true);
                    thread.start();
                }
                notifyAll();
            }
        }

        /** The reporter's thread: takes the queued reports one after another, for ever. */
        private void work() {
            for (;;) {
                Runnable next;
                synchronized (this) {
                    while (queue.isEmpty()) {
                        try {
                            wait();
                        } catch (InterruptedException e) {
                            // Nothing interrupts it; a stray interrupt only wakes it.
                        }
                    }
                    next = queue.poll();
                }
                next.run();
            }
        }

        /** Runs one report; a report must never take the JVM down, so failures are only printed. */
        private void run(long token, long delayMillis, Runnable report) {
            try {
                if (token >= 0) {
                    HostApp.reportAwait(token);
                } else if (delayMillis > 0) {
                    Thread.sleep(delayMillis);
                }
                report.run();
            } catch (Throwable e) {
                print("[" + name + "] report failed: " + e);
            } finally {
                if (token >= 0) HostApp.reportEnd(token);
            }
        }
    }

    /*
     * Plain classes where a lambda would do, and a thread of its own for a reporter: the first
     * lambda of a JVM spins up the lambda machinery, and an executor loads a dozen classes the
     * JVM keeps no ready copy of; together some milliseconds of the start.
     */

    /** The loop of a reporter's thread. */
    private static final class Work implements Runnable {
        private final Reporter reporter;

        Work(Reporter reporter) {
            this.reporter = reporter;
        }

        @Override
        public void run() {
            reporter.work();
        }
    }

    /** One posted report as the reporter's thread runs it. */
    private static final class Run implements Runnable {
        private final Reporter reporter;
        private final long token;
        private final long delayMillis;
        private final Runnable report;

        Run(Reporter reporter, long token, long delayMillis, Runnable report) {
            this.reporter = reporter;
            this.token = token;
            this.delayMillis = delayMillis;
            this.report = report;
        }

        @Override
        public void run() {
            reporter.run(token, delayMillis, report);
        }
    }

    /** A reporter on the thread "exshell-NAME"; its failures are printed as "[NAME] ...". */
    static Reporter reporter(String name) {
        return new Reporter(name);
    }
}
