package com.veltro.qrv.tomcatuds.business;

/** Lines of the Java side on standard error (the worker's output). */
final class Log {
    private Log() {
    }

    static void info(String message) {
        System.err.println("[tomcatuds] " + message);
    }
}
