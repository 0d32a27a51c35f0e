package com.veltro.qrv.tomcatuds.business;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ReadableByteChannel;
import java.nio.channels.SocketChannel;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;

/**
 * One Tomcat module's link to the gateway socket: a thread that keeps one
 * "pullreq" outstanding on its own connection, hands each "message" to the
 * request pool (after pulling again), and a second connection on which the
 * answers go back as "responsereq".
 *
 * After clear() the module takes no new request: the pull connection is
 * half-closed, so the gateway drops its waiting pull; a request it had
 * already sent meanwhile is answered 503 instead of being lost. reconnect()
 * drains the link the same way and serves what was already sent.
 */
final class ModuleReceiver implements Runnable {
    private static final long RETRY_MS = Long.getLong("tomcatuds.retryMs", 1000L);
    private static final long CLEAR_GRACE_MS = 5000L;
    static final long DEFAULT_PULL_SPIN_US = 60L;
    static final long MAX_PULL_SPIN_US = 1000L;
    /**
     * How long the pull thread polls its link without blocking before it sleeps
     * in a read (microseconds; 0: it blocks at once). A "message" that comes
     * within it is taken without a wake-up.
     */
    static final long PULL_SPIN_NANOS = spinNanos(System.getProperty("tomcatuds.pullSpinUs"));
    static final boolean DEFAULT_PULL_YIELD = true;
    /**
     * Whether the polling pull thread gives its core to any other thread waiting
     * for it between two looks (Thread.yield), so that the poll only takes a
     * core nobody else wants (the request threads, Tomcat's).
     */
    static final boolean PULL_YIELD = yieldSetting(System.getProperty("tomcatuds.pullYield"));

    /** The pull thread's yield from its setting ("true" or "false"): default when absent; another value is reported and the default used. */
    static boolean yieldSetting(String v) {
        if (v == null) {
            return DEFAULT_PULL_YIELD;
        }
        if (v.trim().equalsIgnoreCase("true")) {
            return true;
        }
        if (v.trim().equalsIgnoreCase("false")) {
            return false;
        }
        Log.info("tomcatuds.pullYield: neither true nor false: " + v + ", " + DEFAULT_PULL_YIELD + " used");
        return DEFAULT_PULL_YIELD;
    }

    /** The pull spin in nanoseconds from its setting in microseconds: default when absent or malformed, bounded. */
    static long spinNanos(String us) {
        long v = DEFAULT_PULL_SPIN_US;
        if (us != null) {
            try {
                v = Long.parseLong(us.trim());
            } catch (NumberFormatException e) {
                Log.info("tomcatuds.pullSpinUs: not a number of microseconds: " + us + ", "
                        + DEFAULT_PULL_SPIN_US + " used");
            }
        }
        return Math.max(0L, Math.min(v, MAX_PULL_SPIN_US)) * 1000L;
    }
    static final long DEFAULT_REPLAY_TIMEOUT_MS = 300_000L;
    /**
     * How long Tomcat may take to answer a request (tomcatuds.replayTimeoutMs; by
     * default as long as the gateway's server waits for an answer): past it the
     * request is answered 504, what serves it is freed (its connection closed,
     * its thread interrupted) and it no longer counts as in progress.
     */
    static final long REPLAY_TIMEOUT_NANOS = Admission.setting("tomcatuds.replayTimeoutMs",
            DEFAULT_REPLAY_TIMEOUT_MS, 1, Long.MAX_VALUE / 2_000_000L) * 1_000_000L;
    /** Requests taken in and not answered yet, over all modules, looked at every second. */
    private static final java.util.Set<Pending> IN_PROGRESS = java.util.concurrent.ConcurrentHashMap.newKeySet();
    private static final java.util.concurrent.ScheduledExecutorService DEADLINES = java.util.concurrent.Executors
            .newSingleThreadScheduledExecutor(r -> Fatal.thread(r, "tomcatuds-deadline"));

    static {
        DEADLINES.scheduleWithFixedDelay(ModuleReceiver::expireLate, 1, 1, TimeUnit.SECONDS);
    }

    private static void expireLate() {
        long now = System.nanoTime();
        for (Pending p : IN_PROGRESS) {
            if (now - p.started > REPLAY_TIMEOUT_NANOS) {
                p.expire();
            }
        }
    }

    /** Requests go to Tomcat through the local connector when it runs (else through a socket connector). */
    private static final boolean LOCAL = !"false".equalsIgnoreCase(System.getProperty("tomcatuds.local", "true"))
            && tomcatPresent();

    /** Tomcat's classes on the class path (without them no local connector can run). */
    private static boolean tomcatPresent() {
        try {
            Class.forName("org.apache.coyote.ProtocolHandler", false, ModuleReceiver.class.getClassLoader());
            return true;
        } catch (ClassNotFoundException | LinkageError e) {
            return false;
        }
    }

    final String key;
    private final String workerKey;
    private final String udsPath;
    private final ExecutorService pool;
    private final Admission admission;
    private volatile boolean receiving = true;
    private volatile SocketChannel pull;
    private volatile SocketChannel draining;
    private final ReplyLink reply;
    private final Object retryLock = new Object();
    private boolean retryNow;
    /** The "pullreq" frame of this module, encoded once. */
    private final ByteBuffer pullFrame;

    ModuleReceiver(String key, String pid, String udsPath, ExecutorService pool, Admission admission) {
        this.key = key;
        this.workerKey = key + "||" + pid;
        this.udsPath = udsPath;
        this.pool = pool;
        this.admission = admission;
        byte[] frame = Bulk.encode("pullreq", workerKey);
        this.pullFrame = ByteBuffer.allocateDirect(frame.length).put(frame);
        this.reply = new ReplyLink(key, workerKey, opened -> connect(opened));
    }

    boolean isReceiving() {
        return receiving;
    }

    /**
     * A link to the gateway socket, used only when the listener runs under our
     * own user or one of tomcatuds.allowedPeerUsers; else it is closed before a
     * byte is written, and the refusal logged.
     */
    private SocketChannel connect() throws IOException {
        return connect(c -> {
        });
    }

    /** As connect(); opened gets the channel before its connect starts (a deadline may close it). */
    private SocketChannel connect(java.util.function.Consumer<SocketChannel> opened) throws IOException {
        SocketChannel ch = SocketChannel.open(StandardProtocolFamily.UNIX);
        opened.accept(ch);
        try {
            ch.connect(UnixDomainSocketAddress.of(udsPath));
            PeerCheck.require(ch, udsPath);
        } catch (IOException | RuntimeException e) {
            ch.close();
            throw e;
        }
        return ch;
    }

    /** Sends the next "pullreq" (only the pull thread writes on the pull link). */
    private void pullOn(SocketChannel ch) throws IOException {
        pullFrame.rewind();
        while (pullFrame.hasRemaining()) {
            if (ch.write(pullFrame) == 0) {
                // A link polled without blocking whose socket is full: wait for room.
                ch.configureBlocking(true);
                try {
                    while (pullFrame.hasRemaining()) {
                        ch.write(pullFrame);
                    }
                } finally {
                    ch.configureBlocking(false);
                }
            }
        }
    }

    /**
     * The pull link as read by the pull thread: with a spin set the channel is
     * kept non-blocking and an empty socket is polled for up to the spin before
     * the thread blocks in a read (the channel made blocking for that read
     * only). Never returns 0.
     */
    static final class SpinningReads implements ReadableByteChannel {
        private final SocketChannel ch;
        private final long spinNanos;
        private final boolean yield;

        SpinningReads(SocketChannel ch, long spinNanos, boolean yield) throws IOException {
            this.ch = ch;
            this.spinNanos = spinNanos;
            this.yield = yield;
            if (spinNanos > 0) {
                ch.configureBlocking(false);
            }
        }

        @Override
        public int read(ByteBuffer dst) throws IOException {
            if (spinNanos <= 0 || !dst.hasRemaining()) {
                return ch.read(dst);
            }
            int n = ch.read(dst);
            if (n != 0) {
                return n;
            }
            long end = System.nanoTime() + spinNanos;
            do {
                if (yield) {
                    Thread.yield();
                } else {
                    Thread.onSpinWait();
                }
                n = ch.read(dst);
                if (n != 0) {
                    return n;
                }
            } while (System.nanoTime() - end < 0);
            ch.configureBlocking(true);
            try {
                return ch.read(dst);
            } finally {
                if (ch.isOpen()) {
                    ch.configureBlocking(false);
                }
            }
        }

        @Override
        public boolean isOpen() {
            return ch.isOpen();
        }

        @Override
        public void close() throws IOException {
            ch.close();
        }
    }

    @Override
    public void run() {
        while (receiving) {
            SocketChannel current = null;
            try (SocketChannel ch = connect()) {
                current = ch;
                pull = ch;
                if (!receiving) {
                    break;
                }
                Bulk.Reader in = new Bulk.Reader(new SpinningReads(ch, PULL_SPIN_NANOS, PULL_YIELD));
                if (!admission.awaitRoom(() -> receiving && draining != ch)) {
                    continue;
                }
                // The request text's bytes, reserved before they are read (-1: none).
                long[] reserved = {-1};
                Bulk.Sizer sizer = (index, length) -> {
                    if (index != 3) {
                        return length <= MAX_NAME_BYTES;
                    }
                    if (length > admission.mostHeld()) {
                        return false;
                    }
                    admission.reserve(length, () -> receiving && draining != ch);
                    reserved[0] = length;
                    return true;
                };
                pullOn(ch);
                for (;;) {
                    reserved[0] = -1;
                    List<byte[]> frame;
                    try {
                        frame = in.read(sizer);
                    } catch (IOException | RuntimeException e) {
                        if (reserved[0] >= 0) {
                            admission.done(reserved[0]);
                        }
                        throw e;
                    }
                    // A link being renewed or cleared asks for nothing more; what
                    // the gateway already sent is still read until it closes.
                    boolean pullAgain = receiving && draining != ch;
                    if (frame.size() < 4 || !"message".equals(Bulk.text(frame.get(0))) || frame.get(2) == null
                            || frame.get(2) == Bulk.SKIPPED || frame.get(3) == null) {
                        if (reserved[0] >= 0) {
                            admission.done(reserved[0]);
                        }
                        Log.info("unexpected answer on the pull of " + key + ", pulling again");
                        if (pullAgain) {
                            pullOn(ch);
                        }
                        continue;
                    }
                    String serial = Bulk.text(frame.get(2));
                    if (frame.get(3) == Bulk.SKIPPED) {
                        // Never read into memory: answered at once, the link goes on.
                        Log.info("request of " + key + " serial " + serial + " of " + in.skippedLength()
                                + " bytes refused: more than the " + admission.mostHeld() + " bytes it may hold");
                        answer(serial, 413, Replay.bytes(tooLargeText(admission.mostHeld())), "");
                        if (pullAgain) {
                            pullOn(ch);
                        }
                        continue;
                    }
                    if (!receiving) {
                        answer(serial, 503, Replay.bytes("module not available"), "");
                        admission.done(reserved[0]);
                        continue;
                    }
                    IOException pullFailed = null;
                    // With room for one more request the next pull goes first; without,
                    // this request is handed on and the pull waits for room.
                    boolean pulled = false;
                    if (pullAgain && admission.hasRoom()) {
                        pulled = true;
                        try {
                            pullOn(ch);
                        } catch (IOException e) {
                            pullFailed = e;
                        }
                    }
                    hand(serial, frame.get(3));
                    if (pullFailed != null) {
                        throw pullFailed;
                    }
                    if (pullAgain && !pulled && admission.awaitRoom(() -> receiving && draining != ch)) {
                        pullOn(ch);
                    }
                }
            } catch (IOException e) {
                if (!receiving) {
                    break;
                }
                if (current == null || draining != current) {
                    Log.info("pull link of " + key + " lost (" + e.getMessage() + "), again in " + RETRY_MS + " ms");
                    pause(RETRY_MS);
                }
            } finally {
                pull = null;
            }
        }
        reply.close();
        Log.info("receiver of " + key + " ended");
    }

    /** The most bytes of a frame's element other than the request text (kind, key, serial). */
    private static final long MAX_NAME_BYTES = 64 * 1024;

    /** The body of the answer to a request longer than the module may hold. */
    static String tooLargeText(long most) {
        return "request too large: the module holds at most " + most
                + " bytes (tomcatuds.maxHeldBytes, or a quarter of the JVM's heap when that is more)";
    }

    /** The body of the answer to a request whose answer grew past what the module may hold. */
    static String answerTooLargeText(long most) {
        return "answer too large: the module holds at most " + most
                + " bytes of requests and answers (tomcatuds.maxHeldBytes, or a quarter of the JVM's heap when that is more)";
    }

    /**
     * Starts the replay of a request (counted as in progress, with its size, from
     * when it was read until it is answered).
     * A small one is written on an idle parked connection by this thread, whose
     * reader answers it; otherwise a request thread opens one, or replays a
     * large request on a connection of its own.
     */
    private void hand(String serial, byte[] dump) {
        Pending p = new Pending(serial, dump.length);
        IN_PROGRESS.add(p);
        try {
            LocalProtocol local = LOCAL ? LocalProtocol.active() : null;
            if (local != null) {
                pool.execute(() -> onThisThread(p, () -> LocalExchange.serve(local, p, dump, pool)));
            } else if (dump.length <= ParkedConn.MAX_WRITTEN_BY_PULL) {
                p.request = Replay.Request.parse(dump);
                p.request.owner = p;
                if (!ParkedConn.start(p)) {
                    pool.execute(() -> ParkedConn.startOrOpen(p));
                }
            } else {
                pool.execute(() -> onThisThread(p, () -> replay(p, dump)));
            }
        } catch (RejectedExecutionException e) {
            p.failed(new Replay.Refused(503, "module not available"));
        } catch (Replay.Refused | RuntimeException e) {
            p.failed(e);
        }
    }

    /** Runs the serving of p on this thread, which its deadline interrupts meanwhile. */
    private static void onThisThread(Pending p, Runnable serve) {
        p.abortWith(Thread.currentThread()::interrupt);
        try {
            serve.run();
        } finally {
            p.abortWith(null);
        }
    }

    /** A large request, replayed on a request thread that waits for its response. */
    private static void replay(Pending p, byte[] dump) {
        boolean[] answered = {false};
        try {
            p.request = Replay.Request.parse(dump);
            p.request.owner = p;
            // Answered while the body still lies in the connection's buffer.
            Replay.send(p.request, a -> {
                answered[0] = true;
                p.answered(a);
            });
        } catch (Replay.Refused | IOException | RuntimeException e) {
            if (!answered[0]) {
                p.failed(e);
            }
        }
    }

    /**
     * One request taken in: answered exactly once (by Tomcat, or as timed out at
     * its deadline, whichever comes first), then no longer in progress.
     */
    private final class Pending extends ParkedConn.Job {
        private final String serial;
        private final long held;
        final long started = System.nanoTime();
        private final java.util.concurrent.atomic.AtomicBoolean over = new java.util.concurrent.atomic.AtomicBoolean();
        private volatile boolean timedOut;
        /** Bytes of the answer held so far (guarded by this). */
        private long answerHeld;
        private boolean released;

        Pending(String serial, long held) {
            this.serial = serial;
            this.held = held;
        }

        @Override
        boolean expired() {
            return timedOut;
        }

        @Override
        synchronized boolean holdAnswer(long bytes) {
            if (released || over.get() || !admission.holdMore(bytes)) {
                return false;
            }
            answerHeld += bytes;
            return true;
        }

        @Override
        String answerRefusal() {
            return answerTooLargeText(admission.mostHeld());
        }

        /** The request and its answer no longer held. */
        private synchronized void release() {
            if (!released) {
                released = true;
                admission.done(held + answerHeld);
            }
        }

        @Override
        void answered(Replay.Answer a) {
            if (!over.compareAndSet(false, true)) {
                return;
            }
            IN_PROGRESS.remove(this);
            // In progress until the answer is on the link.
            reply.send(serial, a, this::release);
        }

        /** The deadline passed: answered 504, and what serves the request freed. */
        void expire() {
            if (!over.compareAndSet(false, true)) {
                return;
            }
            timedOut = true;
            IN_PROGRESS.remove(this);
            Log.info("request of " + key + " serial " + serial + " not answered by Tomcat within "
                    + REPLAY_TIMEOUT_NANOS / 1_000_000L + " ms, answered 504");
            reply.send(serial, new Replay.Answer(504, Replay.bytes("request replay timed out"), ""),
                    this::release);
            abort();
        }

        @Override
        void failed(Exception e) {
            Replay.Answer a;
            if (e instanceof Replay.Refused r) {
                a = new Replay.Answer(r.status, Replay.bytes(r.getMessage()), "");
            } else if (e instanceof Replay.AnswerTooLarge) {
                Log.info("answer of " + key + " serial " + serial + " refused: " + e.getMessage());
                a = new Replay.Answer(503, Replay.bytes(answerRefusal()), "");
            } else if (e instanceof IOException) {
                Log.info("replay of " + key + " serial " + serial + " failed: " + e.getMessage());
                a = new Replay.Answer(502, Replay.bytes("tomcat unreachable"), "");
            } else {
                Log.info("replay of " + key + " serial " + serial + " failed: " + e);
                a = new Replay.Answer(500, Replay.bytes("request replay failed"), "");
            }
            answered(a);
        }
    }

    void answer(String serial, int status, byte[] body, String headers) {
        answer(serial, new Replay.Answer(status, body, headers));
    }

    /** Sends "responsereq" on the reply connection; a failed send reconnects and sends once more. */
    void answer(String serial, Replay.Answer a) {
        reply.send(serial, a, () -> {
        });
    }

    /** No new requests: the pull link is half-closed (see drain). */
    void clear() {
        receiving = false;
        drain(pull);
        synchronized (retryLock) {
            retryLock.notifyAll();
        }
    }

    /**
     * The module's link to the gateway is renewed. A link that is up with its
     * pull outstanding is kept as it is: the gateway may just have written a
     * request on it, which must not be lost or delayed. A link that is down is
     * made again now instead of after the retry pause.
     */
    void reconnect() {
        if (!receiving) {
            return;
        }
        SocketChannel ch = pull;
        if (ch != null && ch.isOpen() && draining != ch) {
            Log.info("reconnect skipped, link up, " + key);
            return;
        }
        Log.info("reconnect of " + key + ": connecting now");
        synchronized (retryLock) {
            retryNow = true;
            retryLock.notifyAll();
        }
    }

    /**
     * Half-closes a pull link: the gateway drops its waiting pull and closes the
     * link; a request it had already sent is still read (and served, or answered
     * 503 after a clear) instead of being lost in a closed socket. Closed for good
     * after a grace period.
     */
    private void drain(SocketChannel ch) {
        if (ch == null) {
            return;
        }
        draining = ch;
        try {
            ch.shutdownOutput();
        } catch (IOException ignored) {
            // already closed
        }
        ReqReceiverMgt.TIMER.schedule(() -> closeQuietly(ch), CLEAR_GRACE_MS, TimeUnit.MILLISECONDS);
    }

    private static void closeQuietly(SocketChannel ch) {
        try {
            ch.close();
        } catch (IOException ignored) {
            // already closed
        }
    }

    /** The retry pause, cut short by reconnect() or clear(). */
    private void pause(long ms) {
        long end = System.nanoTime() + ms * 1_000_000L;
        synchronized (retryLock) {
            try {
                for (long left = ms; left > 0 && !retryNow && receiving; left = (end - System.nanoTime()) / 1_000_000L) {
                    retryLock.wait(left);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            retryNow = false;
        }
    }
}
