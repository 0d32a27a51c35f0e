package com.veltro.qrv.tomcatuds.business;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.LockSupport;

/**
 * A module's reply connection: "responsereq" frames written by whichever
 * answering thread finds the link free, together with every answer queued
 * meanwhile (one gathering write for all of them), so that answering threads
 * neither wait for each other on a lock nor wake the gateway's reader once per
 * answer when several are ready. A lone answer is written at once by its own
 * thread.
 *
 * A small answer is copied into its frame and its thread goes on at once; a
 * larger one is written from where its body lies, and its thread waits until
 * it is written. A failed write reconnects and writes the unsent answers once
 * more.
 */
final class ReplyLink {
    /** Bodies up to this size are copied into their frame; larger ones are written from where they lie. */
    static final int COPIED_BODY_MAX = 8 * 1024;
    /** Buffers written at most in one gathering write. */
    private static final int MAX_BUFFERS = 512;
    static final long DEFAULT_WRITE_DEADLINE_MS = 30_000L;
    /**
     * How long one write of answers may take (tomcatuds.replyWriteMs), the
     * connect of its link included: a gateway that takes nothing (or accepts
     * no link) for that long has its link closed, and the answers are written
     * once more on a new one.
     */
    static final long WRITE_DEADLINE_MS = Admission.setting("tomcatuds.replyWriteMs", DEFAULT_WRITE_DEADLINE_MS, 1,
            Long.MAX_VALUE / 2_000_000L);

    interface Connector {
        /** A connected channel; opened gets it before its connect starts (which it may cut by closing it). */
        SocketChannel connect(java.util.function.Consumer<SocketChannel> opened) throws IOException;
    }

    /** One answer's frame, and what follows once it is written (or given up). */
    private static final class Frame {
        final ByteBuffer[] parts;
        final String serial;
        final Runnable written;
        /** The thread waiting for a frame whose body is not copied (null: nobody waits). */
        final Thread waiter;
        volatile boolean done;

        Frame(ByteBuffer[] parts, String serial, Runnable written, Thread waiter) {
            this.parts = parts;
            this.serial = serial;
            this.written = written;
            this.waiter = waiter;
        }
    }

    private final String module;
    private final Connector connector;
    /** "*6" CRLF "$11" CRLF "responsereq" CRLF and the worker key's element, encoded once. */
    private final byte[] prefix;
    private final ConcurrentLinkedQueue<Frame> queue = new ConcurrentLinkedQueue<>();
    /** Held by the one thread writing on the link. */
    private final AtomicBoolean writing = new AtomicBoolean();
    /** Set by close(): the writing thread closes the connection once its write is over. */
    private volatile boolean closeAsked;
    private SocketChannel ch;
    /** While a write is on: its start (System.nanoTime, never 0) and its connection. */
    private volatile long writeStart;
    private volatile SocketChannel writingOn;
    /** Links with a connection, looked at by the deadline check. */
    private static final java.util.Set<ReplyLink> OPEN = java.util.concurrent.ConcurrentHashMap.newKeySet();

    static {
        ReqReceiverMgt.TIMER.scheduleWithFixedDelay(ReplyLink::closeLateWrites, 1, 1,
                java.util.concurrent.TimeUnit.SECONDS);
    }

    /** Closes the connection of every write that has gone on longer than the deadline. */
    private static void closeLateWrites() {
        long now = System.nanoTime();
        for (ReplyLink l : OPEN) {
            long start = l.writeStart;
            SocketChannel c = l.writingOn;
            if (start != 0 && c != null && now - start > WRITE_DEADLINE_MS * 1_000_000L) {
                Log.info("answers of " + l.module + " not taken within " + WRITE_DEADLINE_MS + " ms, link renewed");
                closeQuietly(c);
            }
        }
    }

    ReplyLink(String module, String workerKey, Connector connector) {
        this.module = module;
        this.connector = connector;
        Ascii p = new Ascii(64 + workerKey.length() * 3);
        p.text("*6\r\n$11\r\nresponsereq\r\n").element(workerKey.getBytes(StandardCharsets.UTF_8));
        this.prefix = p.toArray();
    }

    /**
     * Sends the answer; written runs once it is on the link (or given up). The
     * body may be used again when this returns.
     */
    void send(String serial, Replay.Answer a, Runnable written) {
        byte[] headers = a.headerList();
        byte[] serialBytes = ascii(serial);
        int fixed = prefix.length + elementSize(serialBytes.length) + elementSize(3) + 16;
        Frame f;
        if (a.bodyLength <= COPIED_BODY_MAX) {
            Ascii head = new Ascii(fixed + elementSize(a.bodyLength) + elementSize(headers.length));
            head.raw(prefix, 0, prefix.length).element(serialBytes, 0, serialBytes.length).status(a.status)
                    .element(a.body, a.bodyOffset, a.bodyLength).element(headers, 0, headers.length);
            f = new Frame(new ByteBuffer[] {head.buffer()}, serial, written, null);
        } else {
            Ascii head = new Ascii(fixed + 16);
            head.raw(prefix, 0, prefix.length).element(serialBytes, 0, serialBytes.length).status(a.status).length(
                    a.bodyLength);
            Ascii tail = new Ascii(headers.length + 32);
            tail.text("\r\n").element(headers, 0, headers.length);
            f = new Frame(new ByteBuffer[] {head.buffer(), ByteBuffer.wrap(a.body, a.bodyOffset, a.bodyLength).slice(),
                    tail.buffer()}, serial, written, Thread.currentThread());
        }
        queue.add(f);
        flush();
        if (f.waiter != null) {
            while (!f.done) {
                LockSupport.park(this);
            }
        }
    }

    /** Bytes of one bulk-string element of len bytes: "$", the length, CRLF, the bytes, CRLF. */
    private static int elementSize(int len) {
        return len + 15;
    }

    /** The text's UTF-8 bytes, copied char by char while it is ASCII (the usual case). */
    static byte[] ascii(String s) {
        int n = s.length();
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) {
            char c = s.charAt(i);
            if (c >= 0x80) {
                return s.getBytes(StandardCharsets.UTF_8);
            }
            b[i] = (byte) c;
        }
        return b;
    }

    /** Writes what is queued unless another thread is writing (which then writes it). */
    private void flush() {
        while ((!queue.isEmpty() || closeAsked) && writing.compareAndSet(false, true)) {
            try {
                if (closeAsked) {
                    closeAsked = false;
                    closeChannel();
                }
                Frame first = queue.poll();
                if (first == null) {
                    continue;
                }
                if (queue.isEmpty()) {
                    // A lone answer (the usual case): written from its own buffers.
                    write(List.of(first), first.parts);
                    continue;
                }
                List<Frame> batch = new ArrayList<>();
                List<ByteBuffer> buffers = new ArrayList<>();
                Frame f = first;
                do {
                    batch.add(f);
                    for (ByteBuffer b : f.parts) {
                        buffers.add(b);
                    }
                } while (buffers.size() < MAX_BUFFERS && (f = queue.poll()) != null);
                write(batch, buffers.toArray(new ByteBuffer[0]));
            } finally {
                writing.set(false);
            }
        }
    }

    private void write(List<Frame> batch, ByteBuffer[] buffers) {
        boolean sent = false;
        for (int attempt = 0; attempt < 2 && !sent; attempt++) {
            try {
                writeStart = System.nanoTime() | 1L;
                try {
                    if (ch == null) {
                        // The connect counts toward the write's deadline.
                        OPEN.add(this);
                        ch = connector.connect(c -> writingOn = c);
                    }
                    // A second attempt starts from the beginning again.
                    if (attempt > 0) {
                        for (ByteBuffer b : buffers) {
                            b.rewind();
                        }
                    }
                    ByteBuffer last = buffers[buffers.length - 1];
                    SocketChannel link = ch;
                    writingOn = link;
                    if (buffers.length == 1) {
                        while (last.hasRemaining()) {
                            link.write(last);
                        }
                    } else {
                        while (last.hasRemaining()) {
                            link.write(buffers);
                        }
                    }
                } finally {
                    writeStart = 0;
                    writingOn = null;
                }
                sent = true;
            } catch (IOException e) {
                closeChannel();
            }
        }
        for (Frame f : batch) {
            if (!sent) {
                Log.info("answer of " + module + " serial " + f.serial + " not delivered");
            }
            f.done = true;
            if (f.waiter != null) {
                LockSupport.unpark(f.waiter);
            }
            f.written.run();
        }
    }

    /**
     * Closes the connection now, or, while another thread writes on it, lets
     * that thread close it when its write is over (never waits for it); a later
     * answer opens it again.
     */
    void close() {
        closeAsked = true;
        flush();
    }

    private static void closeQuietly(SocketChannel c) {
        try {
            c.close();
        } catch (IOException ignored) {
            // closing anyway
        }
    }

    private void closeChannel() {
        OPEN.remove(this);
        if (ch != null) {
            try {
                ch.close();
            } catch (IOException ignored) {
                // closing anyway
            }
            ch = null;
        }
    }

    /** A growable ASCII byte buffer that writes bulk-string elements. */
    private static final class Ascii {
        private byte[] a;
        private int n;

        Ascii(int capacity) {
            a = new byte[capacity];
        }

        private void room(int more) {
            if (n + more > a.length) {
                a = java.util.Arrays.copyOf(a, Math.max(a.length * 2, n + more));
            }
        }

        Ascii raw(byte[] b, int off, int len) {
            room(len);
            System.arraycopy(b, off, a, n, len);
            n += len;
            return this;
        }

        Ascii text(String s) {
            room(s.length());
            for (int i = 0; i < s.length(); i++) {
                a[n++] = (byte) s.charAt(i);
            }
            return this;
        }

        Ascii element(byte[] b) {
            return element(b, 0, b.length);
        }

        Ascii element(byte[] b, int off, int len) {
            length(len);
            room(len + 2);
            System.arraycopy(b, off, a, n, len);
            n += len;
            a[n++] = '\r';
            a[n++] = '\n';
            return this;
        }

        /** "$" len CRLF: the head of a bulk string whose bytes follow. */
        Ascii length(int len) {
            room(14);
            a[n++] = '$';
            number(len);
            a[n++] = '\r';
            a[n++] = '\n';
            return this;
        }

        /** The status as an element of its decimal digits. */
        Ascii status(int status) {
            String digits = Integer.toString(status);
            return length(digits.length()).text(digits).text("\r\n");
        }

        /** A length (non-negative) in decimal. */
        private void number(int v) {
            room(10);
            int digits = 1;
            for (int t = v; t >= 10; t /= 10) {
                digits++;
            }
            for (int i = n + digits - 1; i >= n; i--) {
                a[i] = (byte) ('0' + v % 10);
                v /= 10;
            }
            n += digits;
        }

        ByteBuffer buffer() {
            return ByteBuffer.wrap(a, 0, n);
        }

        byte[] toArray() {
            return java.util.Arrays.copyOf(a, n);
        }
    }
}
