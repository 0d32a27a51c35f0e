package com.veltro.qrv.tomcatuds.business;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.util.List;
import java.util.concurrent.ExecutorService;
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

    final String key;
    private final String workerKey;
    private final String udsPath;
    private final ExecutorService pool;
    private final Runnable onTaken;
    private final Runnable onDone;
    private volatile boolean receiving = true;
    private volatile SocketChannel pull;
    private volatile SocketChannel draining;
    private final Object replyLock = new Object();
    private SocketChannel reply;

    ModuleReceiver(String key, String pid, String udsPath, ExecutorService pool, Runnable onTaken, Runnable onDone) {
        this.key = key;
        this.workerKey = key + "||" + pid;
        this.udsPath = udsPath;
        this.pool = pool;
        this.onTaken = onTaken;
        this.onDone = onDone;
    }

    boolean isReceiving() {
        return receiving;
    }

    private SocketChannel connect() throws IOException {
        SocketChannel ch = SocketChannel.open(StandardProtocolFamily.UNIX);
        try {
            ch.connect(UnixDomainSocketAddress.of(udsPath));
        } catch (IOException e) {
            ch.close();
            throw e;
        }
        return ch;
    }

    private static void writeAll(SocketChannel ch, byte[] frame) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(frame);
        while (b.hasRemaining()) {
            ch.write(b);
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
                Bulk.Reader in = new Bulk.Reader(ch);
                writeAll(ch, Bulk.encode("pullreq", workerKey));
                for (;;) {
                    List<byte[]> frame = in.read();
                    // A link being renewed or cleared asks for nothing more; what
                    // the gateway already sent is still read until it closes.
                    boolean pullAgain = receiving && draining != ch;
                    if (frame.size() < 4 || !"message".equals(Bulk.text(frame.get(0))) || frame.get(2) == null
                            || frame.get(3) == null) {
                        Log.info("unexpected answer on the pull of " + key + ", pulling again");
                        if (pullAgain) {
                            writeAll(ch, Bulk.encode("pullreq", workerKey));
                        }
                        continue;
                    }
                    String serial = Bulk.text(frame.get(2));
                    if (!receiving) {
                        answer(serial, 503, Replay.bytes("module not available"), "");
                        continue;
                    }
                    IOException pullFailed = null;
                    if (pullAgain) {
                        try {
                            writeAll(ch, Bulk.encode("pullreq", workerKey));
                        } catch (IOException e) {
                            pullFailed = e;
                        }
                    }
                    hand(serial, frame.get(3));
                    if (pullFailed != null) {
                        throw pullFailed;
                    }
                }
            } catch (IOException e) {
                if (!receiving) {
                    break;
                }
                if (current == null || draining != current) {
                    Log.info("pull link of " + key + " lost (" + e.getMessage() + "), again in " + RETRY_MS + " ms");
                    sleep(RETRY_MS);
                }
            } finally {
                pull = null;
            }
        }
        closeReply();
        Log.info("receiver of " + key + " ended");
    }

    /** Hands a request to the pool (counted as in progress until answered). */
    private void hand(String serial, byte[] dump) {
        onTaken.run();
        try {
            pool.execute(() -> handle(serial, dump));
        } catch (RuntimeException e) {
            onDone.run();
            answer(serial, 503, Replay.bytes("module not available"), "");
        }
    }

    private void handle(String serial, byte[] dump) {
        try {
            Replay.Answer a;
            try {
                a = Replay.send(dump);
            } catch (IOException e) {
                a = new Replay.Answer(502, Replay.bytes("tomcat unreachable"), "");
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                a = new Replay.Answer(503, Replay.bytes("module not available"), "");
            } catch (RuntimeException e) {
                a = new Replay.Answer(500, Replay.bytes("request replay failed"), "");
            }
            answer(serial, a.status, a.body, a.headers);
        } finally {
            onDone.run();
        }
    }

    /** Sends "responsereq" on the reply connection; a failed send reconnects and sends once more. */
    void answer(String serial, int status, byte[] body, String headers) {
        byte[] frame = Bulk.encode("responsereq", workerKey, serial, Integer.toString(status), body, headers);
        synchronized (replyLock) {
            for (int attempt = 0; attempt < 2; attempt++) {
                try {
                    if (reply == null) {
                        reply = connect();
                    }
                    writeAll(reply, frame);
                    return;
                } catch (IOException e) {
                    closeReplyLocked();
                }
            }
        }
        Log.info("answer of " + key + " serial " + serial + " not delivered");
    }

    private void closeReply() {
        synchronized (replyLock) {
            closeReplyLocked();
        }
    }

    private void closeReplyLocked() {
        if (reply != null) {
            try {
                reply.close();
            } catch (IOException ignored) {
                // closing anyway
            }
            reply = null;
        }
    }

    /** No new requests: the pull link is half-closed (see drain). */
    void clear() {
        receiving = false;
        drain(pull);
    }

    /** A fresh pull link: the current one is drained, then the loop connects again. */
    void reconnect() {
        if (receiving) {
            drain(pull);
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

    private static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
