package com.veltro.qrv.tomcatuds.business;

import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The Java-side receivers of a worker's Tomcat modules, by module key
 * ("name||version"). Called by the worker through JNI (static methods, texts
 * and truth values only).
 */
public final class ReqReceiverMgt {
    private static final Map<String, ModuleReceiver> RECEIVERS = new ConcurrentHashMap<>();
    private static final AtomicInteger IN_FLIGHT = new AtomicInteger();
    private static final ExecutorService POOL = Executors.newCachedThreadPool(r -> {
        Thread t = new Thread(r, "tomcatuds-request");
        t.setDaemon(true);
        return t;
    });
    static final ScheduledExecutorService TIMER = Executors.newSingleThreadScheduledExecutor(r -> {
        Thread t = new Thread(r, "tomcatuds-timer");
        t.setDaemon(true);
        return t;
    });

    private ReqReceiverMgt() {
    }

    /** Starts receiving the module's requests from the gateway socket at udsPath. */
    public static void insertRequestReceiver(String key, String pid, String udsPath) {
        RECEIVERS.compute(key, (k, old) -> {
            if (old != null && old.isReceiving()) {
                Log.info("receiver of " + key + " exists");
                return old;
            }
            ModuleReceiver r = new ModuleReceiver(key, pid, udsPath, POOL, IN_FLIGHT::incrementAndGet,
                    IN_FLIGHT::decrementAndGet);
            Thread t = new Thread(r, "tomcatuds-" + key);
            t.setDaemon(true);
            t.start();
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
        return IN_FLIGHT.get() == 0;
    }
}
