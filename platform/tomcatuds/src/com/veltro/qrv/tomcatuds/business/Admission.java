package com.veltro.qrv.tomcatuds.business;

import java.util.function.BooleanSupplier;

/**
 * How much work the Java side holds at once, over all modules: requests taken
 * in and not yet answered, and the bytes of their request texts. A pull is
 * renewed only while both are below their bounds, so a request beyond them
 * waits in the gateway for its turn instead of taking a thread and memory
 * here. One request is always taken whole (its size is bounded by the frame
 * bound), so the bytes held stay below the bound plus one request.
 */
final class Admission {
    static final int DEFAULT_MAX_REQUESTS = 256;
    static final long DEFAULT_MAX_HELD_BYTES = 64L * 1024 * 1024;

    private final int maxRequests;
    private final long maxHeldBytes;
    private int requests;
    private long heldBytes;

    Admission(int maxRequests, long maxHeldBytes) {
        this.maxRequests = Math.max(1, maxRequests);
        this.maxHeldBytes = Math.max(1L, maxHeldBytes);
    }

    /**
     * The bounds from the settings tomcatuds.maxRequests and tomcatuds.maxHeldBytes; the
     * latter by default 64 MiB, or a quarter of the JVM's heap when that is less.
     */
    static Admission fromSettings() {
        long heapQuarter = Runtime.getRuntime().maxMemory() / 4;
        return new Admission((int) setting("tomcatuds.maxRequests", DEFAULT_MAX_REQUESTS, 1, 1 << 16),
                setting("tomcatuds.maxHeldBytes", Math.min(DEFAULT_MAX_HELD_BYTES, heapQuarter), 1, Long.MAX_VALUE));
    }

    /** A positive number setting: default when absent or malformed, clamped to [min, max]. */
    static long setting(String name, long dflt, long min, long max) {
        String v = System.getProperty(name);
        if (v == null) {
            return dflt;
        }
        try {
            return Math.max(min, Math.min(max, Long.parseLong(v.trim())));
        } catch (NumberFormatException e) {
            Log.info(name + ": not a number: " + v + ", " + dflt + " used");
            return dflt;
        }
    }

    /** Whether one more request may be pulled now. */
    synchronized boolean hasRoom() {
        return requests < maxRequests && heldBytes < maxHeldBytes;
    }

    /**
     * Waits until one more request may be pulled; false when go turned false
     * meanwhile (looked at least every 100 ms).
     */
    synchronized boolean awaitRoom(BooleanSupplier go) {
        while (!(requests < maxRequests && heldBytes < maxHeldBytes)) {
            if (!go.getAsBoolean()) {
                return false;
            }
            try {
                wait(100);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            }
        }
        return go.getAsBoolean();
    }

    synchronized void taken(long bytes) {
        requests++;
        heldBytes += bytes;
    }

    synchronized void done(long bytes) {
        requests--;
        heldBytes -= bytes;
        notifyAll();
    }

    synchronized int requests() {
        return requests;
    }
}
