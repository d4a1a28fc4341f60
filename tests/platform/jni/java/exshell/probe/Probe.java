package exshell.probe;

/** Java helpers of the JNI tests: strings seen from the Java side, and Java threads calling native code. */
public final class Probe {
    private Probe() {}

    /** Bound by the test program with RegisterNatives. */
    public static native void tick(int i);

    private static Thread ticker;

    /** Starts a Java thread that calls tick(0) .. tick(count - 1) and returns at once. */
    public static void startTicking(int count) {
        ticker = new Thread(() -> {
            for (int i = 0; i < count; i++) tick(i);
        }, "exshell-probe-ticker");
        ticker.start();
    }

    public static boolean joinTicking(long millis) throws InterruptedException {
        ticker.join(millis);
        return !ticker.isAlive();
    }

    public static int[] codePoints(String s) {
        return s.codePoints().toArray();
    }

    public static String fromCodePoints(int[] cps) {
        return new String(cps, 0, cps.length);
    }

    public static int length(String s) {
        return s.length();
    }

    /** Live threads with the name native threads get when they are attached. */
    public static int nativeThreads() {
        int n = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals("exshell-native")) n++;
        }
        return n;
    }
}
