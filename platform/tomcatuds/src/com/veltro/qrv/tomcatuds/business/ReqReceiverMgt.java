package com.veltro.qrv.tomcatuds.business;

import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * The Java-side receivers of a worker's Tomcat modules, by module key
 * ("name||version"). Called by the worker through JNI (static methods, texts
 * and truth values only).
 */
public final class ReqReceiverMgt {
    private static final Map<String, ModuleReceiver> RECEIVERS = new ConcurrentHashMap<>();
    /** Requests in progress and the bytes they hold, over all modules (bounded). */
    static final Admission ADMISSION = Admission.fromSettings();
    /**
     * The request threads: at most two per admitted request (its exchange and
     * one event of an asynchronous servlet) and a few more; beyond that a
     * request is answered 503.
     */
    private static final ExecutorService POOL = new ThreadPoolExecutor(0,
            2 * (int) Admission.setting("tomcatuds.maxRequests", Admission.DEFAULT_MAX_REQUESTS, 1, 1 << 16) + 16,
            60L, TimeUnit.SECONDS, new SynchronousQueue<>(), r -> Fatal.thread(r, "tomcatuds-request"));
    static final ScheduledExecutorService TIMER = Executors.newSingleThreadScheduledExecutor(
            r -> Fatal.thread(r, "tomcatuds-timer"));

    private ReqReceiverMgt() {
    }

    /** Starts receiving the module's requests from the gateway socket at udsPath. */
    public static void insertRequestReceiver(String key, String pid, String udsPath) {
        try {
            RuntimeConnectors.addOnce();
        } catch (LinkageError e) {
            // Without Tomcat's classes (the Java side alone) requests go to the port.
        }
        RECEIVERS.compute(key, (k, old) -> {
            if (old != null && old.isReceiving()) {
                Log.info("receiver of " + key + " exists");
                return old;
            }
            ModuleReceiver r = new ModuleReceiver(key, pid, udsPath, POOL, ADMISSION);
            Fatal.thread(r, "tomcatuds-" + key).start();
            Log.info("receiver of " + key + " started");
            return r;
        });
    }

    /** The module takes no new request. */
    public static void clearRequestReceiver(String key) {
        ModuleReceiver r = RECEIVERS.get(key);
        if (r != null) {
            r.clear();
        }
    }

    /** The module's link to the gateway is made afresh. */
    public static void reconnect(String key) {
        ModuleReceiver r = RECEIVERS.get(key);
        if (r != null) {
            r.reconnect();
        }
    }

    /** True when no request taken in is still being served. */
    public static boolean checkWhetherStopOver() {
        return ADMISSION.requests() == 0;
    }
}
