package com.veltro.qrv.tomcatuds.business;

import java.io.EOFException;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.StandardProtocolFamily;
import java.net.StandardSocketOptions;
import java.net.UnixDomainSocketAddress;
import java.net.URI;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.ConcurrentLinkedDeque;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Replays a request, received as the text of an HTTP/1.1 request, to Tomcat's
 * connector on the loopback address and gives back status, body and the
 * header list "Name%value|Name%value" without hop-by-hop headers.
 *
 * Each request in flight uses one persistent HTTP/1.1 connection of its own,
 * taken from a stack of idle ones (or opened): the request head is rebuilt
 * from the request text with our own framing (Host, Content-Length), the body
 * is written straight from the request text, and the response is read with a
 * minimal parser into the connection's buffer, where the answer takes its body
 * from.
 */
final class Replay {
    /** Request headers replaced by our own framing or that describe only the hop to us. */
    private static final String[] REQUEST_SKIPPED = {"connection", "content-length", "expect", "host", "upgrade",
            "keep-alive", "transfer-encoding", "te", "trailer", "proxy-connection", "http2-settings"};
    /** Response headers that describe only the hop to Tomcat. */
    private static final String[] RESPONSE_SKIPPED = {"connection", "keep-alive", "transfer-encoding", "upgrade",
            "trailer", "te", "proxy-connection", "content-length"};
    /** Longest response head (status line and headers) read from the connector. */
    static final int MAX_HEAD_BYTES = 64 * 1024;
    /** A connection idle for longer is checked for a close by the connector before it is used. */
    private static final long CHECK_IDLE_NANOS = 1_000_000_000L;
    /** Idle connections kept at most; more are closed when given back. */
    private static final int MAX_IDLE = 256;

    private static final ConcurrentLinkedDeque<Conn> IDLE = new ConcurrentLinkedDeque<>();

    /** A request the replay refuses: answered with this status and message, nothing sent. */
    static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;

        Refused(int status, String message) {
            super(message, null, false, false);
            this.status = status;
        }
    }

    /** An answer that grew past what the Java side may hold: the request is answered 503. */
    static final class AnswerTooLarge extends IOException {
        private static final long serialVersionUID = 1L;

        AnswerTooLarge(long bytes) {
            super("answer body of more than " + bytes + " bytes");
        }
    }

    /** Counts bytes more of req's answer toward what its job holds; AnswerTooLarge when refused. */
    static void holdAnswer(Request req, long bytes, long soFar) throws AnswerTooLarge {
        ParkedConn.Job owner = req == null ? null : req.owner;
        if (owner != null && !owner.holdAnswer(bytes)) {
            throw new AnswerTooLarge(soFar + bytes);
        }
    }

    /** Status, the body as a slice of an array, and the header list. */
    static final class Answer {
        final int status;
        final byte[] body;
        final int bodyOffset;
        final int bodyLength;
        final String headers;
        /** The header list already in its UTF-8 bytes (then headers is null). */
        final byte[] headerBytes;

        Answer(int status, byte[] body, String headers) {
            this(status, body, 0, body.length, headers);
        }

        Answer(int status, byte[] body, int bodyOffset, int bodyLength, String headers) {
            this(status, body, bodyOffset, bodyLength, headers, null);
        }

        Answer(int status, byte[] body, int bodyOffset, int bodyLength, byte[] headerBytes) {
            this(status, body, bodyOffset, bodyLength, null, headerBytes);
        }

        private Answer(int status, byte[] body, int bodyOffset, int bodyLength, String headers, byte[] headerBytes) {
            this.status = status;
            this.body = body;
            this.bodyOffset = bodyOffset;
            this.bodyLength = bodyLength;
            this.headers = headers;
            this.headerBytes = headerBytes;
        }

        /** The header list "name%value|..." in UTF-8. */
        byte[] headerList() {
            return headerBytes != null ? headerBytes : ReplyLink.ascii(headers);
        }
    }

    /** What the answer is handed to while its body still lies in the connection's buffer. */
    interface Sink {
        void accept(Answer a);
    }

    private Replay() {
    }

    /** Tomcat's connector on the loopback address (fixed for the JVM's life). */
    private static final int PORT = Integer.getInteger("tomcatuds.port", 32018);
    /**
     * The replay connector's Unix-domain socket in Tomcat's base directory
     * (RuntimeConnectors adds that connector to the running Tomcat); while it
     * is there, connections are made on it instead of the TCP connector.
     */
    static final Path REPLAY_SOCKET = replaySocket();

    private static Path replaySocket() {
        String configured = System.getProperty("tomcatuds.replaySocket");
        if (configured != null) {
            return configured.isEmpty() ? null : Path.of(configured);
        }
        String base = System.getenv("CATALINA_BASE");
        if (base == null || base.isEmpty()) {
            base = System.getProperty("catalina.base");
        }
        return base == null || base.isEmpty() ? null : Path.of(base, "tomcatuds.sock");
    }

    /** The Host header every replayed request carries, as a direct client's would. */
    private static final String HOST_LINE = " HTTP/1.1\r\nHost: 127.0.0.1:" + PORT + "\r\n";

    static int port() {
        return PORT;
    }

    /**
     * Replays the request and hands the answer to sink, on the calling
     * thread (which blocks until the response is read). The connection goes back to the idle stack first; a body that
     * lies in its read buffer stays there for the sink (the connection reads
     * into another buffer meanwhile).
     */
    static void send(Request req, Sink sink) throws IOException {
        for (int attempt = 0;; attempt++) {
            Conn c = attempt == 0 ? take() : Conn.open(port());
            boolean keep;
            try {
                keep = c.exchange(req);
            } catch (Conn.Stale e) {
                // The connector had closed the idle connection: once more on a fresh one.
                c.close();
                if (attempt > 0) {
                    throw e;
                }
                continue;
            } catch (IOException | RuntimeException e) {
                c.close();
                throw e;
            }
            Answer a = c.answer;
            ByteBuffer held = c.held;
            c.answer = null;
            c.held = null;
            if (keep) {
                give(c);
            } else {
                c.close();
            }
            try {
                sink.accept(a);
            } finally {
                c.recycle(held);
            }
            return;
        }
    }

    private static Conn take() throws IOException {
        Conn c;
        while ((c = IDLE.pollFirst()) != null) {
            if (System.nanoTime() - c.idleSince < CHECK_IDLE_NANOS || c.stillOpen()) {
                c.reused = true;
                return c;
            }
            c.close();
        }
        return Conn.open(port());
    }

    private static void give(Conn c) {
        c.idleSince = System.nanoTime();
        IDLE.offerFirst(c);
        if (IDLE.size() > MAX_IDLE) {
            Conn old = IDLE.pollLast();
            if (old != null) {
                old.close();
            }
        }
    }

    /** The parts of the gateway's request text the replay writes. */
    static final class Request {
        final byte[] head;
        final byte[] body;
        final int bodyOffset;
        final int bodyLength;
        final boolean headMethod;
        final boolean idempotent;
        /** The job the request is served for, whose holdAnswer counts its answer's bytes (null: none). */
        volatile ParkedConn.Job owner;

        private Request(byte[] head, byte[] body, int bodyOffset, int bodyLength, boolean headMethod,
                boolean idempotent) {
            this.head = head;
            this.body = body;
            this.bodyOffset = bodyOffset;
            this.bodyLength = bodyLength;
            this.headMethod = headMethod;
            this.idempotent = idempotent;
        }

        /** The request as written to the connector, or Refused with 400 for a malformed text. */
        static Request parse(byte[] dump) throws Refused {
            int end = indexOf(dump, 0, dump.length, CRLFCRLF);
            if (end < 0) {
                throw new Refused(400, "malformed request");
            }
            int lineEnd = indexOf(dump, 0, end + 2, CRLF);
            int sp1 = indexOf(dump, 0, lineEnd, SP);
            int sp2 = sp1 < 0 ? -1 : indexOf(dump, sp1 + 1, lineEnd, SP);
            if (sp1 <= 0 || sp2 < 0 || indexOf(dump, sp2 + 1, lineEnd, SP) >= 0
                    || !startsWith(dump, sp2 + 1, lineEnd, "HTTP/")) {
                throw new Refused(400, "malformed request line");
            }
            for (int i = 0; i < sp1; i++) {
                if (!tokenChar(dump[i])) {
                    throw new Refused(400, "malformed request line");
                }
            }
            String method = new String(dump, 0, sp1, StandardCharsets.ISO_8859_1);
            Bytes head = new Bytes(end + 64);
            head.add(dump, 0, sp1 + 1);
            byte[] target = target(dump, sp1 + 1, sp2);
            if (target == null) {
                head.add(dump, sp1 + 1, sp2 - sp1 - 1);
            } else {
                head.add(target, 0, target.length);
            }
            head.ascii(HOST_LINE);
            boolean chunked = false;
            int at = lineEnd + 2;
            while (at < end + 2) {
                int eol = indexOf(dump, at, end + 2, CRLF);
                int colon = indexOf(dump, at, eol, COLON);
                if (colon > at && validHeader(dump, at, colon, eol)) {
                    if (regionEquals(dump, at, colon, "transfer-encoding")) {
                        chunked = contains(dump, colon + 1, eol, "chunked");
                    }
                    if (!oneOf(dump, at, colon, REQUEST_SKIPPED)) {
                        head.add(dump, at, eol + 2 - at);
                    }
                }
                at = eol + 2;
            }
            byte[] body = dump;
            int from = end + 4;
            int length = dump.length - from;
            if (chunked) {
                try {
                    body = dechunk(dump, from);
                } catch (IOException e) {
                    throw new Refused(400, "malformed chunked body");
                }
                from = 0;
                length = body.length;
            }
            if (length > 0 || method.equals("POST") || method.equals("PUT")) {
                head.ascii("Content-Length: ").ascii(Integer.toString(length)).ascii("\r\n");
            }
            head.ascii("\r\n");
            boolean idempotent = switch (method) {
                case "GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE" -> true;
                default -> false;
            };
            return new Request(head.toArray(), body, from, length, method.equals("HEAD"), idempotent);
        }

        /**
         * The origin-form target: an absolute target loses its scheme and
         * authority; null when the target is written as it is (it starts with "/").
         */
        private static byte[] target(byte[] dump, int from, int to) throws Refused {
            for (int i = from; i < to; i++) {
                if ((dump[i] & 0xff) <= 0x20 || dump[i] == 0x7f) {
                    throw new Refused(400, "bad request target");
                }
            }
            if (from < to && dump[from] == '/') {
                return null;
            }
            String t = new String(dump, from, to - from, StandardCharsets.ISO_8859_1);
            if (t.startsWith("http://") || t.startsWith("https://")) {
                try {
                    URI abs = URI.create(t);
                    String path = abs.getRawPath() == null || abs.getRawPath().isEmpty() ? "/" : abs.getRawPath();
                    t = path + (abs.getRawQuery() == null ? "" : "?" + abs.getRawQuery());
                } catch (IllegalArgumentException e) {
                    throw new Refused(400, "bad request target");
                }
            } else if (!t.startsWith("/") && !t.equals("*")) {
                throw new Refused(400, "bad request target");
            }
            return t.getBytes(StandardCharsets.ISO_8859_1);
        }

        /** A header line the connector may be given: a token name, a value without NUL or a lone CR/LF. */
        private static boolean validHeader(byte[] b, int from, int colon, int eol) {
            for (int i = from; i < colon; i++) {
                if (!tokenChar(b[i])) {
                    return false;
                }
            }
            for (int i = colon + 1; i < eol; i++) {
                if (b[i] == '\r' || b[i] == '\n' || b[i] == 0) {
                    return false;
                }
            }
            return true;
        }
    }

    /** One persistent connection to the connector and its read buffer. */
    static final class Conn {
        /** The connector closed a reused connection before answering a request that may be sent again. */
        static final class Stale extends IOException {
            private static final long serialVersionUID = 1L;

            Stale(String message) {
                super(message);
            }
        }

        private final SocketChannel ch;
        private ByteBuffer in = ByteBuffer.allocate(16 * 1024);
        private final ByteBuffer[] out = new ByteBuffer[2];
        /** A read buffer to swap in while the previous one still holds a body being answered. */
        private final AtomicReference<ByteBuffer> spare = new AtomicReference<>();
        /** The last exchange's answer, and the buffer its body lies in (null: its own array). */
        Answer answer;
        ByteBuffer held;
        boolean reused;
        long idleSince;

        private Conn(SocketChannel ch) {
            this.ch = ch;
        }

        static Conn open(int port) throws IOException {
            if (REPLAY_SOCKET != null && Files.exists(REPLAY_SOCKET)) {
                SocketChannel ch = SocketChannel.open(StandardProtocolFamily.UNIX);
                try {
                    ch.connect(UnixDomainSocketAddress.of(REPLAY_SOCKET));
                    return new Conn(ch);
                } catch (IOException | RuntimeException e) {
                    ch.close();
                    // A socket file left without its connector: the TCP connector answers.
                }
            }
            SocketChannel ch = SocketChannel.open();
            try {
                ch.setOption(StandardSocketOptions.TCP_NODELAY, true);
                ch.connect(new InetSocketAddress("127.0.0.1", port));
            } catch (IOException | RuntimeException e) {
                ch.close();
                throw e;
            }
            return new Conn(ch);
        }

        /** True unless the connector has closed the idle connection (or sent something unasked). */
        boolean stillOpen() {
            try {
                ch.configureBlocking(false);
                in.clear();
                int n = ch.read(in);
                ch.configureBlocking(true);
                return n == 0;
            } catch (IOException e) {
                return false;
            }
        }

        void close() {
            try {
                ch.close();
            } catch (IOException ignored) {
                // closing anyway
            }
        }

        /** Nothing at all was read since the buffer was last emptied. */
        boolean nothingRead() {
            return in.limit() == 0;
        }

        /** Empties the read buffer before the next response. */
        void startResponse() {
            in.clear().flip();
        }

        /** A buffer that held an answered body becomes the spare again. */
        void recycle(ByteBuffer b) {
            if (b != null) {
                spare.compareAndSet(null, b);
            }
        }

        /** Writes the request, head and body in one gathering write. */
        void write(Request req) throws IOException {
            try {
                out[0] = ByteBuffer.wrap(req.head);
                out[1] = ByteBuffer.wrap(req.body, req.bodyOffset, req.bodyLength);
                while (out[1].hasRemaining() || out[0].hasRemaining()) {
                    ch.write(out);
                }
            } finally {
                out[0] = null;
                out[1] = null;
            }
        }

        /** One request and its response; true when the connection may be used again. */
        boolean exchange(Request req) throws IOException {
            startResponse();
            try {
                write(req);
            } catch (IOException e) {
                // The connector may have answered early (a body it does not read) and closed.
                int early;
                try {
                    early = readHead();
                } catch (IOException none) {
                    if (reused && in.limit() == 0) {
                        throw new Stale("connection closed while writing: " + e.getMessage());
                    }
                    throw e;
                }
                response(req, early);
                return false;
            }
            int head;
            try {
                head = readHead();
            } catch (IOException e) {
                if (reused && req.idempotent && in.limit() == 0) {
                    throw new Stale("connection closed before the response: " + e.getMessage());
                }
                throw e;
            }
            return response(req, head);
        }

        /** Reads until a whole response head (1xx heads skipped) is in the buffer; its end's offset. */
        int readHead() throws IOException {
            for (;;) {
                byte[] b = in.array();
                int end = indexOf(b, in.position(), in.limit(), CRLFCRLF);
                if (end >= 0) {
                    if (end - in.position() >= 12 && b[in.position() + 9] == '1') {
                        // An interim response: dropped, the final one follows.
                        in.position(end + 4);
                        continue;
                    }
                    return end;
                }
                if (in.remaining() >= MAX_HEAD_BYTES) {
                    throw new IOException("response head too large");
                }
                fill();
            }
        }

        /**
         * Reads more after the buffer's data (moved to its start, or into a larger
         * buffer, when the buffer is full); EOFException at the end of the stream.
         * Offsets into the buffer are no longer valid afterwards.
         */
        private void fill() throws IOException {
            if (in.limit() == in.capacity()) {
                if (in.position() > 0) {
                    in.compact().flip();
                } else {
                    in = ByteBuffer.wrap(Arrays.copyOf(in.array(), in.capacity() * 2), 0, in.limit());
                }
            }
            int pos = in.position();
            in.position(in.limit()).limit(in.capacity());
            int n = ch.read(in);
            in.limit(in.position()).position(pos);
            if (n < 0) {
                throw new EOFException("connector closed the connection");
            }
        }

        /** Parses the response whose head ends at headEnd into answer; true when the connection may be used again. */
        boolean response(Request req, int headEnd) throws IOException {
            byte[] b = in.array();
            int start = in.position();
            // "HTTP/1.x SSS ..."
            if (headEnd - start < 12 || !startsWith(b, start, headEnd, "HTTP/1.") || b[start + 8] != ' ') {
                throw new IOException("malformed response status line");
            }
            int status = 0;
            for (int i = start + 9; i < start + 12; i++) {
                if (b[i] < '0' || b[i] > '9') {
                    throw new IOException("malformed response status");
                }
                status = status * 10 + (b[i] - '0');
            }
            boolean keep = b[start + 7] == '1';
            long contentLength = -1;
            boolean chunked = false;
            StringBuilder list = new StringBuilder(128);
            int at = indexOf(b, start, headEnd + 2, CRLF) + 2;
            while (at < headEnd + 2) {
                int eol = indexOf(b, at, headEnd + 2, CRLF);
                int colon = indexOf(b, at, eol, COLON);
                if (colon > at) {
                    int vFrom = colon + 1;
                    int vTo = eol;
                    while (vFrom < vTo && (b[vFrom] == ' ' || b[vFrom] == '\t')) {
                        vFrom++;
                    }
                    while (vTo > vFrom && (b[vTo - 1] == ' ' || b[vTo - 1] == '\t')) {
                        vTo--;
                    }
                    if (regionEquals(b, at, colon, "content-length")) {
                        contentLength = parseLength(b, vFrom, vTo);
                    } else if (regionEquals(b, at, colon, "transfer-encoding")) {
                        chunked = contains(b, vFrom, vTo, "chunked");
                    } else if (regionEquals(b, at, colon, "connection")) {
                        if (contains(b, vFrom, vTo, "close")) {
                            keep = false;
                        } else if (contains(b, vFrom, vTo, "keep-alive")) {
                            keep = true;
                        }
                    }
                    if (!oneOf(b, at, colon, RESPONSE_SKIPPED) && listable(b, vFrom, vTo)) {
                        if (list.length() > 0) {
                            list.append('|');
                        }
                        // Names in lower case, as HTTP/2 and the gateway's header map have them.
                        appendLower(list, b, at, colon).append('%');
                        appendLatin1(list, b, vFrom, vTo);
                    }
                }
                at = eol + 2;
            }
            String headers = list.toString();
            in.position(headEnd + 4);
            if (req.headMethod || status == 204 || status == 304) {
                answer = new Answer(status, b, 0, 0, headers);
                return keep && !in.hasRemaining();
            }
            if (chunked) {
                byte[] body = readChunked(req);
                answer = new Answer(status, body, 0, body.length, headers);
                return keep && !in.hasRemaining();
            }
            if (contentLength >= 0) {
                if (contentLength > Bulk.MAX_FRAME_BYTES) {
                    throw new IOException("response body too large: " + contentLength);
                }
                int n = (int) contentLength;
                holdAnswer(req, n, 0);
                if (in.remaining() >= n) {
                    // The usual case: the whole body is already in the buffer.
                    boolean clean = in.remaining() == n;
                    answer = new Answer(status, in.array(), in.position(), n, headers);
                    held = in;
                    ByteBuffer next = spare.getAndSet(null);
                    in = next != null ? next : ByteBuffer.allocate(held.capacity());
                    in.clear().flip();
                    return keep && clean;
                }
                byte[] body = new byte[n];
                int have = in.remaining();
                in.get(body, 0, have);
                ByteBuffer rest = ByteBuffer.wrap(body, have, n - have);
                while (rest.hasRemaining()) {
                    if (ch.read(rest) < 0) {
                        throw new EOFException("connector closed the connection within the body");
                    }
                }
                answer = new Answer(status, body, 0, n, headers);
                return keep;
            }
            // Neither length nor chunks: the body ends with the connection.
            holdAnswer(req, in.remaining(), 0);
            Bytes body = new Bytes(Math.max(in.remaining(), 1024));
            body.add(in.array(), in.position(), in.remaining());
            ByteBuffer chunk = ByteBuffer.allocate(16 * 1024);
            for (;;) {
                chunk.clear();
                int n = ch.read(chunk);
                if (n < 0) {
                    break;
                }
                if (body.length() + n > Bulk.MAX_FRAME_BYTES) {
                    throw new IOException("response body too large");
                }
                holdAnswer(req, n, body.length());
                body.add(chunk.array(), 0, n);
            }
            answer = new Answer(status, body.array(), 0, body.length(), headers);
            return false;
        }

        /** A chunked response body, decoded; trailers are read and dropped. */
        private byte[] readChunked(Request req) throws IOException {
            Bytes body = new Bytes(Math.max(in.remaining(), 256));
            for (;;) {
                int eol = lineEnd();
                long size = chunkSize(in.array(), in.position(), eol);
                in.position(eol + 2);
                if (size == 0) {
                    // Trailer lines up to an empty line.
                    for (;;) {
                        int t = lineEnd();
                        boolean empty = t == in.position();
                        in.position(t + 2);
                        if (empty) {
                            return body.toArray();
                        }
                    }
                }
                if (body.length() + size > Bulk.MAX_FRAME_BYTES) {
                    throw new IOException("response body too large");
                }
                holdAnswer(req, size, body.length());
                long left = size;
                while (left > 0) {
                    if (!in.hasRemaining()) {
                        in.clear().flip();
                        fill();
                    }
                    int n = (int) Math.min(left, in.remaining());
                    body.add(in.array(), in.position(), n);
                    in.position(in.position() + n);
                    left -= n;
                }
                int crlf = lineEnd();
                if (crlf != in.position()) {
                    throw new IOException("chunk not ended by CRLF");
                }
                in.position(crlf + 2);
            }
        }

        /** The offset of the next CRLF from the buffer's position, reading more as needed. */
        private int lineEnd() throws IOException {
            for (;;) {
                int eol = indexOf(in.array(), in.position(), in.limit(), CRLF);
                if (eol >= 0) {
                    return eol;
                }
                if (in.remaining() > MAX_HEAD_BYTES) {
                    throw new IOException("chunk line too long");
                }
                fill();
            }
        }
    }

    /**
     * The chunked body that starts at in[from], decoded. A size that does not
     * fit the rest of the text, a missing CRLF or a malformed size line is an
     * IOException.
     */
    static byte[] dechunk(byte[] in, int from) throws IOException {
        Bytes out = new Bytes(Math.max(16, in.length - from));
        int at = from;
        for (;;) {
            int eol = indexOf(in, at, in.length, CRLF);
            if (eol < 0) {
                throw new IOException("bad chunk");
            }
            long n = chunkSize(in, at, eol);
            at = eol + 2;
            if (n == 0) {
                return out.toArray();
            }
            // Compared with what is left, so that no sum can overflow.
            if (n > in.length - at || in.length - at - n < 2) {
                throw new IOException("bad chunk size");
            }
            out.add(in, at, (int) n);
            at += (int) n;
            if (in[at] != '\r' || in[at + 1] != '\n') {
                throw new IOException("chunk not ended by CRLF");
            }
            at += 2;
        }
    }

    /** The hexadecimal size of a chunk-size line (extensions after ";" ignored). */
    static long chunkSize(byte[] b, int from, int to) throws IOException {
        int semi = indexOf(b, from, to, SEMI);
        int end = semi < 0 ? to : semi;
        while (from < end && (b[from] == ' ' || b[from] == '\t')) {
            from++;
        }
        while (end > from && (b[end - 1] == ' ' || b[end - 1] == '\t')) {
            end--;
        }
        if (from == end) {
            throw new IOException("bad chunk size line");
        }
        // Leading zeros carry no size; at most 8 digits remain (a size below 2^32).
        int digits = from;
        while (digits < end - 1 && b[digits] == '0') {
            digits++;
        }
        if (end - digits > 8) {
            throw new IOException("bad chunk size line");
        }
        long n = 0;
        for (int i = from; i < end; i++) {
            int d = Character.digit(b[i], 16);
            if (d < 0) {
                throw new IOException("bad chunk size line");
            }
            n = n * 16 + d;
        }
        return n;
    }

    static byte[] bytes(String s) {
        return s.getBytes(StandardCharsets.UTF_8);
    }

    private static final byte[] CRLFCRLF = {'\r', '\n', '\r', '\n'};
    private static final byte[] CRLF = {'\r', '\n'};
    private static final byte[] SP = {' '};
    private static final byte[] COLON = {':'};
    private static final byte[] SEMI = {';'};

    /** The first offset of needle in hay[from, to), or -1. */
    static int indexOf(byte[] hay, int from, int to, byte[] needle) {
        byte first = needle[0];
        outer:
        for (int i = from; i + needle.length <= to; i++) {
            if (hay[i] != first) {
                continue;
            }
            for (int j = 1; j < needle.length; j++) {
                if (hay[i + j] != needle[j]) {
                    continue outer;
                }
            }
            return i;
        }
        return -1;
    }

    private static boolean tokenChar(byte c) {
        if (c >= '0' && c <= '9' || c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z') {
            return true;
        }
        return "!#$%&'*+-.^_`|~".indexOf(c) >= 0;
    }

    private static boolean startsWith(byte[] b, int from, int to, String prefix) {
        if (to - from < prefix.length()) {
            return false;
        }
        for (int i = 0; i < prefix.length(); i++) {
            if (b[from + i] != prefix.charAt(i)) {
                return false;
            }
        }
        return true;
    }

    /** b[from, to) equals the lower-case ASCII name, ignoring case. */
    private static boolean regionEquals(byte[] b, int from, int to, String lower) {
        if (to - from != lower.length()) {
            return false;
        }
        for (int i = 0; i < lower.length(); i++) {
            int c = b[from + i];
            if (c >= 'A' && c <= 'Z') {
                c += 'a' - 'A';
            }
            if (c != lower.charAt(i)) {
                return false;
            }
        }
        return true;
    }

    private static boolean oneOf(byte[] b, int from, int to, String[] lowerNames) {
        for (String n : lowerNames) {
            if (regionEquals(b, from, to, n)) {
                return true;
            }
        }
        return false;
    }

    /** b[from, to) holds the lower-case ASCII word, ignoring case. */
    private static boolean contains(byte[] b, int from, int to, String lower) {
        for (int i = from; i + lower.length() <= to; i++) {
            if (regionEquals(b, i, i + lower.length(), lower)) {
                return true;
            }
        }
        return false;
    }

    /** The list form cannot carry "|" or line breaks in a value. */
    private static boolean listable(byte[] b, int from, int to) {
        for (int i = from; i < to; i++) {
            if (b[i] == '|' || b[i] == '\r' || b[i] == '\n' || b[i] == 0) {
                return false;
            }
        }
        return true;
    }

    private static StringBuilder appendLower(StringBuilder sb, byte[] b, int from, int to) {
        for (int i = from; i < to; i++) {
            int c = b[i] & 0xff;
            sb.append((char) (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        }
        return sb;
    }

    private static StringBuilder appendLatin1(StringBuilder sb, byte[] b, int from, int to) {
        for (int i = from; i < to; i++) {
            sb.append((char) (b[i] & 0xff));
        }
        return sb;
    }

    private static long parseLength(byte[] b, int from, int to) throws IOException {
        if (from == to || to - from > 18) {
            throw new IOException("bad response Content-Length");
        }
        long n = 0;
        for (int i = from; i < to; i++) {
            if (b[i] < '0' || b[i] > '9') {
                throw new IOException("bad response Content-Length");
            }
            n = n * 10 + (b[i] - '0');
        }
        return n;
    }

    /** A growable byte array. */
    static final class Bytes {
        private byte[] a;
        private int n;

        Bytes(int capacity) {
            a = new byte[Math.max(16, capacity)];
        }

        Bytes add(byte[] b, int from, int len) {
            if (n + len > a.length) {
                a = Arrays.copyOf(a, Math.max(a.length * 2, n + len));
            }
            System.arraycopy(b, from, a, n, len);
            n += len;
            return this;
        }

        Bytes ascii(String s) {
            if (n + s.length() > a.length) {
                a = Arrays.copyOf(a, Math.max(a.length * 2, n + s.length()));
            }
            for (int i = 0; i < s.length(); i++) {
                a[n++] = (byte) s.charAt(i);
            }
            return this;
        }

        int length() {
            return n;
        }

        byte[] array() {
            return a;
        }

        byte[] toArray() {
            return a.length == n ? a : Arrays.copyOf(a, n);
        }
    }
}
