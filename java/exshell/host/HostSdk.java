package exshell.host;

import com.vop.data.CCInterface;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.List;

/**
 * The outside SDK on the host: records each Call and answers it through OnResult on a Java thread
 * of its own, results in the order of their calls. By default it echoes the request (same name, same
 * text); replies queued by a test or the host program answer the next calls instead; in silent mode
 * nothing answers; in error mode every call is answered by a result named "error" carrying the
 * request text, which native code shows as an alert. The system property "exshell.sdk" ("echo",
 * "silent" or "error") chooses the start mode.
 */
public final class HostSdk {
    private static final HostBootstrap.Reporter reporter = HostBootstrap.reporter("sdk");
    private static final List<String[]> calls = new ArrayList<>();
    private static final Deque<String[]> replies = new ArrayDeque<>();
    private static boolean echo = !"silent".equals(System.getProperty("exshell.sdk", "echo"));
    private static boolean failing = "error".equals(System.getProperty("exshell.sdk", "echo"));
    private static long delayMillis = 0;

    private HostSdk() {}

    public static void call(String name, String data) {
        String[] reply;
        long delay;
        synchronized (HostSdk.class) {
            calls.add(new String[] {name, data});
            reply = !replies.isEmpty() ? replies.poll()
                    : failing ? new String[] {"error", data}
                    : echo ? new String[] {name, data}
                    : null;
            delay = delayMillis;
        }
        HostBootstrap.print("[sdk] call " + name + " " + data);
        if (reply != null) post(reply[0], reply[1], delay);
    }

    private static void post(String name, String data, long delay) {
        reporter.post(delay, new Result(name, data));
    }

    /** One result handed to native code (a plain class: see HostBootstrap.Run). */
    private static final class Result implements Runnable {
        private final String name;
        private final String data;

        Result(String name, String data) {
            this.name = name;
            this.data = data;
        }

        @Override
        public void run() {
            CCInterface.OnResult(name, data);
        }
    }

    /** Answers every call with its own name and text after `millis`. */
    public static synchronized void setEcho(long millis) {
        echo = true;
        failing = false;
        delayMillis = millis;
    }

    /** Leaves calls unanswered (queued replies still answer). */
    public static synchronized void setSilent() {
        echo = false;
        failing = false;
    }

    /** The next call not yet answered by an earlier queued reply is answered with this result. */
    public static synchronized void queueReply(String name, String data) {
        replies.add(new String[] {name, data});
    }

    /** Reports a result now, without a call, on the SDK thread (after earlier results). */
    public static void report(String name, String data) {
        post(name, data, 0);
    }

    public static synchronized int callCount() {
        return calls.size();
    }

    /** The i-th call: name and text. */
    public static synchronized String[] call(int i) {
        return calls.get(i).clone();
    }

    public static synchronized void reset() {
        calls.clear();
        replies.clear();
        echo = !"silent".equals(System.getProperty("exshell.sdk", "echo"));
        failing = "error".equals(System.getProperty("exshell.sdk", "echo"));
        delayMillis = 0;
    }
}
