package org.apache.commons.daemon.support;

/** A daemon loader with "load" but without the "start" entry point the worker calls. */
public final class DaemonLoader {
    private DaemonLoader() {
    }

    public static boolean load(String className, String[] args) {
        return true;
    }
}
