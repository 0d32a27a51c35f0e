package com.veltro.qrv.tomcatuds.business;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.concurrent.ConcurrentLinkedDeque;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * A persistent connection to the connector with a reader thread of its own
 * parked on it. The pull thread writes a small request on an idle one itself
 * (the write cannot block: an idle connection has no request pending and the
 * request is far below the socket's buffer), and the reader, woken by the
 * response, parses it and hands the answer on. Nothing is handed from thread
 * to thread: the response wakes the one thread that answers it, and a slow
 * servlet holds only its own connection, never the pull thread.
 *
 * A connection the connector closes while idle is seen at once by its reader
 * and dropped; one it closes while a request is being written on it is
 * replaced and the request sent again when that is safe (the write failed, or
 * the method is idempotent).
 */
final class ParkedConn implements Runnable {
    /** Longest request (head and body) the pull thread writes itself; longer ones go to a request thread. */
    static final int MAX_WRITTEN_BY_PULL = 16 * 1024;
    /** Idle connections kept at most; more are closed when given back. */
    private static final int MAX_IDLE = 256;

    private static final int IDLE = 0;
    private static final int BUSY = 1;
    private static final int CLOSED = 2;

    private static final ConcurrentLinkedDeque<ParkedConn> IDLE_CONNS = new ConcurrentLinkedDeque<>();
    /** How many are in IDLE_CONNS (the deque's own size() walks all of it). */
    private static final AtomicInteger IDLE_COUNT = new AtomicInteger();

    /** A request on its way, and where its outcome goes (exactly one call, on the reader thread). */
    abstract static class Job {
        Replay.Request request;
        private static final int WRITING = 0;
        private static final int WRITTEN = 1;
        private static final int WRITE_FAILED = 2;
        /** Spins before the reader parks while the write's outcome is not known yet. */
        private static final int SPINS = 200;
        private volatile int written = WRITING;
        /** The reader parked until the write's outcome is known, or null. */
        private volatile Thread waiter;

        /** What frees the thread or connection serving the job (null: nothing holds one). */
        private Runnable abort;

        synchronized void abortWith(Runnable r) {
            abort = r;
        }

        /** Frees what serves the job now, once (its deadline passed). */
        void abort() {
            Runnable r;
            synchronized (this) {
                r = abort;
                abort = null;
            }
            if (r != null) {
                r.run();
            }
        }

        /** Whether the job was given up (answered as timed out): it is not sent again. */
        boolean expired() {
            return false;
        }

        /**
         * Whether bytes more of the answer may be held while it is collected (counted
         * toward the bytes the Java side holds until the job is answered).
         */
        boolean holdAnswer(long bytes) {
            return true;
        }

        /** The body of the answer given when holdAnswer refused. */
        String answerRefusal() {
            return "answer too large";
        }

        /** The answer; its body is valid only during the call. */
        abstract void answered(Replay.Answer a);

        /** The request could not be replayed: a Replay.Refused, an IOException or a RuntimeException. */
        abstract void failed(Exception e);

        /** The writer's outcome; wakes the reader if it waits for it. */
        void writeDone(boolean ok) {
            written = ok ? WRITTEN : WRITE_FAILED;
            Thread t = waiter;
            if (t != null) {
                LockSupport.unpark(t);
            }
        }

        /**
         * The outcome of the write, waited for. The response can be read before
         * the writer has returned from its write (it may lose its core right
         * after the system call): a short spin, then the reader parks until the
         * writer wakes it, instead of spinning on a core the writer may need.
         */
        boolean writeFailed() {
            int w = written;
            for (int i = 0; w == WRITING && i < SPINS; i++) {
                Thread.onSpinWait();
                w = written;
            }
            if (w == WRITING) {
                waiter = Thread.currentThread();
                while ((w = written) == WRITING) {
                    LockSupport.park(this);
                }
                waiter = null;
            }
            return w == WRITE_FAILED;
        }
    }

    private final Replay.Conn conn;
    private final AtomicInteger state = new AtomicInteger(BUSY);
    private volatile Job job;
    /** Requests answered on this connection (a reused one may have been closed by the connector meanwhile). */
    private int served;

    private ParkedConn(Replay.Conn conn) {
        this.conn = conn;
    }

    /**
     * Writes the job's request on an idle connection, on the calling thread;
     * false (nothing written) when none is idle.
     */
    static boolean start(Job j) {
        ParkedConn c;
        do {
            c = IDLE_CONNS.pollFirst();
            if (c == null) {
                return false;
            }
            IDLE_COUNT.decrementAndGet();
        } while (!c.state.compareAndSet(IDLE, BUSY));
        c.send(j);
        return true;
    }

    /**
     * For a request thread when none was idle: a connection that became idle
     * meanwhile is taken, else one is opened (the connections do not grow for
     * a moment's peak).
     */
    static void startOrOpen(Job j) {
        if (!start(j)) {
            open(j);
        }
    }

    /** Opens a connection with its reader and writes the job's request on it; blocks while connecting. */
    static void open(Job j) {
        Replay.Conn conn;
        try {
            conn = Replay.Conn.open(Replay.port());
        } catch (IOException | RuntimeException e) {
            j.failed(e);
            return;
        }
        ParkedConn c = new ParkedConn(conn);
        Thread t = Fatal.thread(c, "tomcatuds-reader");
        c.send(j);
        t.start();
    }

    private void send(Job j) {
        j.written = Job.WRITING;
        j.abortWith(conn::close);
        job = j;
        boolean ok = false;
        try {
            conn.write(j.request);
            ok = true;
        } catch (IOException | RuntimeException e) {
            // The reader sees the connection end and decides what follows.
        }
        j.writeDone(ok);
    }

    /** The job written on this connection, or null when the connection was idle (now closed). */
    private Job claim() {
        for (;;) {
            int s = state.get();
            if (s == CLOSED || s == IDLE && state.compareAndSet(IDLE, CLOSED)) {
                return null;
            }
            if (s == BUSY) {
                Job j = job;
                if (j != null) {
                    return j;
                }
                // Taken by a sender that has not set its job yet.
                Thread.onSpinWait();
            }
        }
    }

    @Override
    public void run() {
        for (;;) {
            conn.startResponse();
            int head = -1;
            IOException failure = null;
            try {
                head = conn.readHead();
            } catch (IOException e) {
                failure = e;
            }
            Job j = claim();
            if (j == null) {
                // Closed by the connector (or given up) while idle.
                conn.close();
                if (IDLE_CONNS.remove(this)) {
                    IDLE_COUNT.decrementAndGet();
                }
                return;
            }
            job = null;
            if (failure != null) {
                j.abortWith(null);
                conn.close();
                // Sent again on a fresh connection when the connector cannot have acted on it
                // (never one given up at its deadline).
                if (!j.expired() && served > 0 && conn.nothingRead() && (j.writeFailed() || j.request.idempotent)) {
                    open(j);
                } else {
                    j.failed(failure);
                }
                return;
            }
            boolean keep;
            try {
                keep = conn.response(j.request, head) && !j.writeFailed();
            } catch (IOException | RuntimeException e) {
                j.abortWith(null);
                conn.close();
                j.failed(e);
                return;
            }
            j.abortWith(null);
            served++;
            Replay.Answer a = conn.answer;
            ByteBuffer held = conn.held;
            conn.answer = null;
            conn.held = null;
            if (keep) {
                giveBack();
            }
            try {
                j.answered(a);
            } finally {
                conn.recycle(held);
            }
            if (!keep) {
                conn.close();
                return;
            }
        }
    }

    private void giveBack() {
        state.set(IDLE);
        IDLE_CONNS.offerFirst(this);
        if (IDLE_COUNT.incrementAndGet() > MAX_IDLE) {
            ParkedConn old = IDLE_CONNS.pollLast();
            if (old != null) {
                IDLE_COUNT.decrementAndGet();
                if (old.state.compareAndSet(IDLE, CLOSED)) {
                    old.conn.close();
                }
            }
        }
    }
}
