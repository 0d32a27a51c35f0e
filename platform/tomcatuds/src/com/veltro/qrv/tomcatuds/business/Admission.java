package com.veltro.qrv.tomcatuds.business;

import java.util.function.BooleanSupplier;

/**
 * How much work the Java side holds at once, over all modules: requests taken
 * in and not yet answered, and the bytes they hold (their request texts and
 * their answers as collected). A pull is renewed only while both are below
 * their bounds, so a request beyond them waits in the gateway for its turn
 * instead of taking a thread and memory here.
 *
 * A request's bytes are reserved before they are read: it waits until they fit
 * beside those held (or nothing is held). A request longer than mostHeld() (the
 * bound, or a quarter of the heap when that is more) can never be held: it is
 * refused before anything is allocated for it. An answer's bytes are held as
 * they come, up to mostHeld() with the requests'; past it that answer is
 * refused, while nothing waits for answer bytes. One request or answer thus never takes the
 * heap, and the worker goes on serving.
 */
final class Admission {
    static final int DEFAULT_MAX_REQUESTS = 256;
    static final long DEFAULT_MAX_HELD_BYTES = 64L * 1024 * 1024;

    private final int maxRequests;
    private final long maxHeldBytes;
    private final long mostHeld;
    private int requests;
    private long heldBytes;

    Admission(int maxRequests, long maxHeldBytes) {
        this(maxRequests, maxHeldBytes, Runtime.getRuntime().maxMemory() / 4);
    }

    /** heapShare: what the heap can take for one request and the answers held (a quarter of it). */
    Admission(int maxRequests, long maxHeldBytes, long heapShare) {
        this.maxRequests = Math.max(1, maxRequests);
        this.maxHeldBytes = Math.max(1L, maxHeldBytes);
        this.mostHeld = Math.max(this.maxHeldBytes, heapShare);
    }

    /** The most bytes ever held at once: a longer request is refused unread. */
    long mostHeld() {
        return mostHeld;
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

    /**
     * Takes a request of bytes (not more than mostHeld()) once they fit beside the
     * bytes held, or nothing is held; taken at once when go turns false meanwhile
     * (the caller answers it without serving it, then calls done).
     */
    synchronized void reserve(long bytes, BooleanSupplier go) {
        while (heldBytes > 0 && heldBytes + bytes > maxHeldBytes && go.getAsBoolean()) {
            try {
                wait(100);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                break;
            }
        }
        requests++;
        heldBytes += bytes;
    }

    /** Holds bytes more of an answer being collected; false (nothing held) when they would pass mostHeld(). */
    synchronized boolean holdMore(long bytes) {
        if (bytes > mostHeld - heldBytes) {
            return false;
        }
        heldBytes += bytes;
        return true;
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
