package exshell.host;

import java.util.ArrayList;
import java.util.List;
import voplib.KivAlert;

/**
 * Alerts on the host: printed to the terminal, recorded, and answered by a policy. The default
 * answers index 0 after one second on a Java thread of its own (for an alert without buttons that
 * runs no callback, but the dismissal is still reported). Tests and the host program may answer by
 * hand, or have every alert answered at once inside the show call. The system property
 * "exshell.alert" chooses the policy at start: "auto" or "auto:INDEX:MILLIS", "manual",
 * "inline:INDEX".
 */
public final class HostAlerts {
    private enum Mode { AUTO, MANUAL, INLINE }

    private static final HostBootstrap.Reporter reporter = HostBootstrap.reporter("alert");
    private static final List<String[]> shown = new ArrayList<>();
    private static Mode mode;
    private static int answerIndex;
    private static long delayMillis;
    private static int waiting = 0;

    static {
        applyProperty();
    }

    private HostAlerts() {}

    public static void show(String title, String message, String... buttons) {
        String[] record = new String[2 + buttons.length];
        record[0] = title;
        record[1] = message;
        System.arraycopy(buttons, 0, record, 2, buttons.length);
        Mode m;
        int index;
        long delay;
        synchronized (HostAlerts.class) {
            shown.add(record);
            waiting++;
            m = mode;
            index = answerIndex;
            delay = delayMillis;
        }
        StringBuilder line = new StringBuilder("[alert] ").append(title).append(": ").append(message);
        for (String b : buttons) line.append(" [").append(b).append("]");
        HostBootstrap.print(line.toString());
        if (m == Mode.INLINE) {
            dismiss(index);
        } else if (m == Mode.AUTO) {
            reporter.post(delay, new Answer(index, true));
        }
    }

    /**
     * Takes one waiting alert for an answer. Checking and counting in one step means an alert
     * answered by hand is not answered again by a timer of the auto policy, nor twice by two threads.
     */
    private static synchronized boolean take() {
        if (waiting == 0) return false;
        waiting--;
        return true;
    }

    /**
     * An answer on the alert thread (a plain class: see HostBootstrap.Run): by the timer of the
     * auto policy, which answers only an alert still waiting, or by hand, already taken.
     */
    private static final class Answer implements Runnable {
        private final int index;
        private final boolean timer;

        Answer(int index, boolean timer) {
            this.index = index;
            this.timer = timer;
        }

        @Override
        public void run() {
            if (timer) {
                dismiss(index);
            } else {
                report(index);
            }
        }
    }

    private static void dismiss(int index) {
        if (take()) report(index);
    }

    private static void report(int index) {
        HostBootstrap.print("[alert] answered " + index);
        KivAlert.OnAlertCallBack(index);
    }

    /** Every alert from now on is answered with `index` after `millis` on the alert thread. */
    public static synchronized void setAutoAnswer(int index, long millis) {
        mode = Mode.AUTO;
        answerIndex = index;
        delayMillis = millis;
    }

    /** Alerts wait until answer() or answerOnOwnThread(). */
    public static synchronized void setManual() {
        mode = Mode.MANUAL;
    }

    /** Every alert is answered with `index` inside the show call, on the thread that showed it. */
    public static synchronized void setInlineAnswer(int index) {
        mode = Mode.INLINE;
        answerIndex = index;
    }

    /** Answers the waiting alert on the calling thread; false (nothing reported) when none waits. */
    public static boolean answer(int index) {
        if (!take()) return false;
        report(index);
        return true;
    }

    /** Answers the waiting alert on the alert thread; false when none waits. */
    public static boolean answerOnOwnThread(int index) {
        if (!take()) return false;
        reporter.post(0, new Answer(index, false));
        return true;
    }

    /** Alerts shown and not answered yet. */
    public static synchronized int waiting() {
        return waiting;
    }

    public static synchronized int shownCount() {
        return shown.size();
    }

    /** The i-th alert shown: title, message, then its buttons. */
    public static synchronized String[] shown(int i) {
        return shown.get(i).clone();
    }

    /** Forgets every record and goes back to the policy of the system property. */
    public static synchronized void reset() {
        shown.clear();
        waiting = 0;
        applyProperty();
    }

    private static synchronized void applyProperty() {
        String[] p = System.getProperty("exshell.alert", "auto").split(":");
        mode = Mode.AUTO;
        answerIndex = 0;
        delayMillis = 1000;
        try {
            if (p[0].equals("manual")) {
                mode = Mode.MANUAL;
            } else if (p[0].equals("inline")) {
                mode = Mode.INLINE;
                if (p.length > 1) answerIndex = Integer.parseInt(p[1]);
            } else if (p.length > 2) {
                answerIndex = Integer.parseInt(p[1]);
                delayMillis = Long.parseLong(p[2]);
            }
        } catch (NumberFormatException e) {
            HostBootstrap.print("[alert] bad exshell.alert policy, using auto: " + e.getMessage());
        }
    }
}
