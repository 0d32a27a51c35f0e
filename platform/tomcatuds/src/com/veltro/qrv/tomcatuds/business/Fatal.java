package com.veltro.qrv.tomcatuds.business;

/**
 * A thread of the Java side that cannot go on (out of memory, a fault) ends
 * the worker process: a half-alive Java side would leave its modules' requests
 * and health checks waiting for good, while a worker that ended is noticed by
 * the master, whose gateway answers its waiting requests and which places its
 * modules again.
 */
final class Fatal {
    /** Exit status of a worker ended this way. */
    static final int EXIT_STATUS = 70;

    private Fatal() {
    }

    static void halt(Thread t, Throwable e) {
        try {
            Log.info("thread " + t.getName() + " cannot go on (" + e + "), the worker ends");
        } catch (Throwable ignored) {
            // Out of memory even for the line: end all the same.
        }
        Runtime.getRuntime().halt(EXIT_STATUS);
    }

    /** A daemon thread of the Java side, ending the worker when it dies of an uncaught throwable. */
    static Thread thread(Runnable r, String name) {
        Thread t = new Thread(r, name);
        t.setDaemon(true);
        t.setUncaughtExceptionHandler(Fatal::halt);
        return t;
    }
}
