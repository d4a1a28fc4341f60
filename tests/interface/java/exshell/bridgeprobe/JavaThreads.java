package exshell.bridgeprobe;

import voplib.MainStatic;

/** Calls the app's native entries from a Java thread of its own and waits for it. */
public final class JavaThreads {
    private JavaThreads() {}

    public static void init(String packageId) throws InterruptedException {
        run(() -> MainStatic.init(packageId));
    }

    public static boolean onBack() throws InterruptedException {
        boolean[] answer = new boolean[1];
        run(() -> answer[0] = MainStatic.onBack());
        return answer[0];
    }

    private static void run(Runnable r) throws InterruptedException {
        Thread t = new Thread(r, "exshell-bridge-probe");
        t.start();
        t.join();
    }
}
