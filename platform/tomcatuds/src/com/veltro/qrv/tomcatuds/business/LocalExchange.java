package com.veltro.qrv.tomcatuds.business;

import jakarta.servlet.ServletConnection;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Iterator;
import java.util.Locale;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import org.apache.coyote.AbstractProcessor;
import org.apache.coyote.ContinueResponseTiming;
import org.apache.coyote.ErrorState;
import org.apache.coyote.InputBuffer;
import org.apache.coyote.OutputBuffer;
import org.apache.coyote.RequestInfo;
import org.apache.juli.logging.LogFactory;
import org.apache.tomcat.util.buf.ByteChunk;
import org.apache.tomcat.util.http.FastHttpDateFormat;
import org.apache.tomcat.util.http.MimeHeaders;
import org.apache.tomcat.util.net.AbstractEndpoint.Handler.SocketState;
import org.apache.tomcat.util.net.ApplicationBufferHandler;
import org.apache.tomcat.util.net.DispatchType;
import org.apache.tomcat.util.net.SocketEvent;
import org.apache.tomcat.util.net.SocketWrapperBase;

/**
 * One request handed to Tomcat through the local connector (LocalProtocol),
 * without a socket: Tomcat's request is filled from the request text (method,
 * target, headers; the body read from memory), the adapter runs the servlet
 * on the calling request thread, and status, headers and body are collected
 * in memory and answered once Tomcat closes the response.
 *
 * Each request thread keeps one exchange and uses it again. An asynchronous
 * servlet keeps its exchange until it completes: its events (complete,
 * dispatch, timeout) run on a request thread, one at a time, and the answer
 * goes out when the response is closed. The body is answered whole: a flush
 * sends nothing before the end, and a response longer than a frame may hold
 * is answered 500.
 */
final class LocalExchange extends AbstractProcessor implements InputBuffer, OutputBuffer {
    /** Response headers that describe only the hop (the answer's frame gives the length). */
    private static final byte[][] RESPONSE_SKIPPED = ascii("connection", "keep-alive", "transfer-encoding", "upgrade",
            "trailer", "te", "proxy-connection", "content-length");
    private static final byte[] DATE = {'d', 'a', 't', 'e'};
    /** Output buffer kept by an exchange between requests; a larger one is dropped after use. */
    private static final int KEPT_OUTPUT = 64 * 1024;
    private static final ThreadLocal<LocalExchange> OWN = new ThreadLocal<>();
    /**
     * Events of exchanges that found every request thread busy: queued for a
     * fixed few threads (at most a few events per request in progress wait).
     */
    private static final java.util.concurrent.ExecutorService OVERFLOW = java.util.concurrent.Executors
            .newFixedThreadPool(4, r -> Fatal.thread(r, "tomcatuds-async"));
    /** Exchanges of asynchronous requests not completed yet (checked for their timeout). */
    private static final Set<LocalExchange> WAITING = ConcurrentHashMap.newKeySet();
    private static final ServletConnection CONNECTION = new ServletConnection() {
        @Override
        public String getConnectionId() {
            return "local";
        }

        @Override
        public String getProtocol() {
            return "HTTP/1.1";
        }

        @Override
        public String getProtocolConnectionId() {
            return "";
        }

        @Override
        public boolean isSecure() {
            return false;
        }
    };

    static {
        ReqReceiverMgt.TIMER.scheduleWithFixedDelay(LocalExchange::checkTimeouts, 1, 1, TimeUnit.SECONDS);
    }

    private final Executor pool;
    private ParkedConn.Job job;
    private boolean answered;
    /** The answer grew past what the Java side may hold (answered 503). */
    private boolean tooLarge;
    private boolean headMethod;
    private byte[] in = new byte[0];
    private int inPos;
    private int inEnd;
    private byte[] out = new byte[8192];
    private int outLen;
    private long written;
    private int status;
    private byte[] headers = EMPTY;
    /** The header list being written (kept between requests). */
    private final HeaderList list = new HeaderList();

    private LocalExchange(LocalProtocol protocol, Executor pool) {
        super(protocol.adapter());
        this.pool = pool;
        request.setInputBuffer(this);
        response.setOutputBuffer(this);
    }

    /**
     * Serves the request text on the calling thread (a request thread, never
     * the pull thread); the job is answered exactly once, here or, for an
     * asynchronous servlet, by the thread that completes it.
     */
    static void serve(LocalProtocol protocol, ParkedConn.Job job, byte[] dump, Executor pool) {
        Replay.Request req;
        try {
            req = Replay.Request.parse(dump);
        } catch (Replay.Refused e) {
            job.failed(e);
            return;
        }
        LocalExchange ex = OWN.get();
        if (ex == null || ex.getAdapter() != protocol.adapter()) {
            ex = new LocalExchange(protocol, pool);
            OWN.set(ex);
        }
        ex.begin(job, req);
        if (ex.run(SocketEvent.OPEN_READ)) {
            // Asynchronous: the exchange stays with its request until it completes.
            OWN.remove();
        }
    }

    /** Fills Tomcat's request from the checked request head. */
    private void begin(ParkedConn.Job j, Replay.Request req) {
        job = j;
        answered = false;
        headMethod = req.headMethod;
        in = req.body;
        inPos = req.bodyOffset;
        inEnd = req.bodyOffset + req.bodyLength;
        byte[] h = req.head;
        int lineEnd = Replay.indexOf(h, 0, h.length, CRLF);
        int sp1 = Replay.indexOf(h, 0, lineEnd, SP);
        int sp2 = Replay.indexOf(h, sp1 + 1, lineEnd, SP);
        request.setMethod(h, 0, sp1);
        int q = Replay.indexOf(h, sp1 + 1, sp2, QUESTION);
        if (q < 0) {
            request.requestURI().setBytes(h, sp1 + 1, sp2 - sp1 - 1);
        } else {
            request.requestURI().setBytes(h, sp1 + 1, q - sp1 - 1);
            request.queryString().setBytes(h, q + 1, sp2 - q - 1);
        }
        request.protocol().setString("HTTP/1.1");
        MimeHeaders mh = request.getMimeHeaders();
        int at = lineEnd + 2;
        while (at < h.length - 2) {
            int eol = Replay.indexOf(h, at, h.length, CRLF);
            int colon = Replay.indexOf(h, at, eol, COLON);
            if (colon > at) {
                int vFrom = colon + 1;
                int vTo = eol;
                while (vFrom < vTo && (h[vFrom] == ' ' || h[vFrom] == '\t')) {
                    vFrom++;
                }
                while (vTo > vFrom && (h[vTo - 1] == ' ' || h[vTo - 1] == '\t')) {
                    vTo--;
                }
                mh.addValue(h, at, colon - at).setBytes(h, vFrom, vTo - vFrom);
            }
            at = eol + 2;
        }
        request.serverName().setString("127.0.0.1");
        request.setServerPort(Replay.port());
        request.remoteAddr().setString("127.0.0.1");
        request.peerAddr().setString("127.0.0.1");
        request.remoteHost().setString("localhost");
        request.localAddr().setString("127.0.0.1");
        request.localName().setString("localhost");
        request.setLocalPort(Replay.port());
        request.markStartTime();
    }

    /**
     * Runs one event of this exchange (the request itself, or an asynchronous
     * servlet's complete, dispatch or timeout), one at a time. True while the
     * request goes on asynchronously; otherwise it has been answered and the
     * exchange is free again.
     */
    private boolean run(SocketEvent event) {
        synchronized (this) {
            SocketState state;
            Throwable fatal = null;
            try {
                state = process(null, event);
            } catch (Throwable t) {
                // Answered 500 below, never left without an answer.
                Log.info("request " + request.getMethod() + " " + request.requestURI() + " failed: " + t);
                setErrorState(ErrorState.CLOSE_NOW, t);
                state = SocketState.CLOSED;
                if (t instanceof VirtualMachineError) {
                    fatal = t;
                }
            }
            if (state == SocketState.LONG && isAsync()) {
                WAITING.add(this);
                return true;
            }
            WAITING.remove(this);
            if (!answered) {
                if (!response.isCommitted() && getErrorState().isIoAllowed()) {
                    // The adapter gave up before closing the response.
                    Log.info("request " + request.getMethod() + " " + request.requestURI() + " ended without a response");
                }
                answer();
            }
            recycle();
            if (fatal != null) {
                throw (VirtualMachineError) fatal;
            }
            return false;
        }
    }

    /** Status, headers and body as collected; a response cut short is answered 500. */
    private void answer() {
        answered = true;
        ParkedConn.Job j = job;
        job = null;
        if (tooLarge) {
            tooLarge = false;
            j.failed(new Replay.AnswerTooLarge(outLen));
            return;
        }
        if (!response.isCommitted() || !getErrorState().isIoAllowed()) {
            if (response.isCommitted()) {
                Log.info("response to " + request.getMethod() + " " + request.requestURI() + " cut short");
            }
            j.failed(new Replay.Refused(500, "request failed"));
            return;
        }
        boolean noBody = headMethod || status == 204 || status == 304 || status < 200;
        j.answered(new Replay.Answer(status, out, 0, noBody ? 0 : outLen, headers));
    }

    @Override
    protected SocketState service(SocketWrapperBase<?> socketWrapper) {
        RequestInfo rp = request.getRequestProcessor();
        rp.setStage(org.apache.coyote.Constants.STAGE_SERVICE);
        request.setRequestThread();
        try {
            getAdapter().service(request, response);
        } catch (Throwable t) {
            if (t instanceof VirtualMachineError) {
                throw (VirtualMachineError) t;
            }
            Log.info("request " + request.getMethod() + " " + request.requestURI() + " failed: " + t);
            response.setStatus(500);
            setErrorState(ErrorState.CLOSE_NOW, t);
            getAdapter().log(request, response, 0);
        } finally {
            request.clearRequestThread();
        }
        rp.setStage(org.apache.coyote.Constants.STAGE_ENDED);
        return isAsync() && !getErrorState().isError() ? SocketState.LONG : SocketState.CLOSED;
    }

    /** Events of an asynchronous servlet (complete, dispatch, timeout, error) run on a request thread. */
    @Override
    protected void processSocketEvent(SocketEvent event, boolean dispatch) {
        if (!dispatch && !Thread.holdsLock(this)) {
            run(event);
            return;
        }
        // From inside an event of this exchange the next one waits for it to end.
        try {
            pool.execute(() -> run(event));
        } catch (RejectedExecutionException e) {
            // The request threads are all busy: a few threads of their own take such events in turn.
            OVERFLOW.execute(() -> run(event));
        }
    }

    /**
     * Dispatches asked for outside an event of this exchange (a read or write
     * listener's, an asynchronous servlet's thread): each runs as an event.
     */
    @Override
    protected void executeDispatches() {
        Iterator<DispatchType> it = getIteratorAndClearDispatches();
        while (it != null && it.hasNext()) {
            processSocketEvent(it.next().getSocketStatus(), true);
        }
    }

    private static void checkTimeouts() {
        long now = System.currentTimeMillis();
        for (LocalExchange ex : WAITING) {
            try {
                ex.timeoutAsync(now);
            } catch (RuntimeException e) {
                Log.info("timeout check of an asynchronous request failed: " + e);
            }
        }
    }

    @Override
    public void recycle() {
        super.recycle();
        request.recycle();
        response.recycle();
        in = EMPTY;
        inPos = 0;
        inEnd = 0;
        outLen = 0;
        written = 0;
        status = 0;
        headers = EMPTY;
        if (out.length > KEPT_OUTPUT) {
            out = new byte[8192];
        }
    }

    /** The response is committed: its status and headers are taken as they are now. */
    @Override
    protected void prepareResponse() {
        status = response.getStatus();
        HeaderList l = list;
        l.reset();
        String type = response.getContentType();
        if (type != null) {
            l.add("content-type", type);
        }
        String language = response.getContentLanguage();
        if (language != null) {
            l.add("content-language", language);
        }
        MimeHeaders mh = response.getMimeHeaders();
        boolean date = false;
        for (int i = 0; i < mh.size(); i++) {
            String name = mh.getName(i).toString();
            String value = mh.getValue(i).toString();
            if (name == null || value == null) {
                continue;
            }
            int start = l.length();
            int at = l.name(name);
            if (l.oneOf(at, RESPONSE_SKIPPED)) {
                l.cut(start);
                continue;
            }
            date |= l.equals(at, DATE);
            if (!HeaderList.carried(value)) {
                l.cut(start);
                continue;
            }
            l.value(value);
        }
        if (!date) {
            l.add("date", FastHttpDateFormat.getCurrentDate());
        }
        headers = l.toArray();
    }

    private static byte[][] ascii(String... names) {
        byte[][] out = new byte[names.length][];
        for (int i = 0; i < names.length; i++) {
            out[i] = names[i].getBytes(StandardCharsets.US_ASCII);
        }
        return out;
    }

    /**
     * The answer's header list "name%value|name%value" in UTF-8, names in lower
     * case; a value the list form cannot carry ("|", CR, LF, NUL) is left out.
     */
    static final class HeaderList {
        private byte[] a = new byte[256];
        private int n;

        void reset() {
            n = 0;
        }

        int length() {
            return n;
        }

        void cut(int at) {
            n = at;
        }

        byte[] toArray() {
            return Arrays.copyOf(a, n);
        }

        private void room(int more) {
            if (n + more > a.length) {
                a = Arrays.copyOf(a, Math.max(a.length * 2, n + more));
            }
        }

        /** Starts an entry: the separator and the name in lower case; gives where the name begins. */
        int name(String name) {
            if (n > 0) {
                room(1);
                a[n++] = '|';
            }
            int at = n;
            copy(name, true);
            return at;
        }

        /** Ends the entry the last name() started with its value. */
        void value(String value) {
            room(1);
            a[n++] = '%';
            copy(value, false);
        }

        /** Whether the list form can carry the value. */
        static boolean carried(String value) {
            for (int i = 0; i < value.length(); i++) {
                char c = value.charAt(i);
                if (c == '|' || c == '\r' || c == '\n' || c == 0) {
                    return false;
                }
            }
            return true;
        }

        boolean equals(int at, byte[] word) {
            return Arrays.equals(a, at, n, word, 0, word.length);
        }

        boolean oneOf(int at, byte[][] words) {
            for (byte[] w : words) {
                if (equals(at, w)) {
                    return true;
                }
            }
            return false;
        }

        /** One "name%value" entry (the name lowered); left out when the value cannot be carried. */
        void add(String name, String value) {
            if (carried(value)) {
                name(name);
                value(value);
            }
        }

        /** The text's UTF-8 bytes (lowered if asked), copied char by char while it is ASCII. */
        private void copy(String s, boolean lower) {
            room(s.length());
            int start = n;
            for (int i = 0; i < s.length(); i++) {
                char c = s.charAt(i);
                if (c >= 0x80) {
                    n = start;
                    utf8(lower ? s.toLowerCase(Locale.ROOT) : s);
                    return;
                }
                a[n++] = (byte) (lower && c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            }
        }

        private void utf8(String s) {
            byte[] b = s.getBytes(StandardCharsets.UTF_8);
            room(b.length);
            System.arraycopy(b, 0, a, n, b.length);
            n += b.length;
        }
    }

    /** Tomcat closed the response: it is answered now. */
    @Override
    protected void finishResponse() {
        if (!answered) {
            answer();
        }
    }

    @Override
    protected void ack(ContinueResponseTiming continueResponseTiming) {
        // The whole body is already here.
    }

    @Override
    protected void earlyHints() {
        // Not carried by the answer frame.
    }

    @Override
    protected void flush() {
        // Answered whole when the response is closed.
    }

    @Override
    protected int available(boolean doRead) {
        return inEnd - inPos;
    }

    @Override
    protected void setRequestBody(ByteChunk body) {
        in = Arrays.copyOfRange(body.getBytes(), body.getStart(), body.getEnd());
        inPos = 0;
        inEnd = in.length;
    }

    @Override
    protected void setSwallowResponse() {
        // Nothing is sent before the end.
    }

    @Override
    protected void disableSwallowRequest() {
        // The body is in memory.
    }

    @Override
    protected boolean getPopulateRequestAttributesFromSocket() {
        return false;
    }

    @Override
    protected boolean isRequestBodyFullyRead() {
        return inPos >= inEnd;
    }

    @Override
    protected void registerReadInterest() {
        // The whole body is already here.
    }

    @Override
    protected boolean isReadyForWrite() {
        return true;
    }

    @Override
    protected boolean isTrailerFieldsReady() {
        return true;
    }

    @Override
    protected ServletConnection getServletConnection() {
        return CONNECTION;
    }

    @Override
    protected boolean flushBufferedWrite() {
        return false;
    }

    @Override
    protected SocketState dispatchEndRequest() {
        return SocketState.CLOSED;
    }

    @Override
    public void pause() {
        // Nothing to stop between requests.
    }

    @Override
    protected org.apache.juli.logging.Log getLog() {
        return LogFactory.getLog(LocalExchange.class);
    }

    // InputBuffer: the request body, from memory.

    @Override
    public int doRead(ApplicationBufferHandler handler) {
        int n = inEnd - inPos;
        if (n <= 0) {
            return -1;
        }
        handler.setByteBuffer(ByteBuffer.wrap(in, inPos, n));
        inPos = inEnd;
        return n;
    }

    @Override
    public int available() {
        return inEnd - inPos;
    }

    // OutputBuffer: the response body, collected.

    @Override
    public int doWrite(ByteBuffer chunk) throws IOException {
        int n = chunk.remaining();
        written += n;
        if (headMethod) {
            chunk.position(chunk.limit());
            return n;
        }
        if ((long) outLen + n > Bulk.MAX_FRAME_BYTES) {
            throw new IOException("response body too large");
        }
        ParkedConn.Job j = job;
        if (j != null && !j.holdAnswer(n)) {
            tooLarge = true;
            throw new Replay.AnswerTooLarge((long) outLen + n);
        }
        if (outLen + n > out.length) {
            out = Arrays.copyOf(out, Math.max(outLen + n, Math.min(out.length * 2, Bulk.MAX_FRAME_BYTES)));
        }
        chunk.get(out, outLen, n);
        outLen += n;
        return n;
    }

    @Override
    public long getBytesWritten() {
        return written;
    }

    private static final byte[] EMPTY = new byte[0];
    private static final byte[] CRLF = {'\r', '\n'};
    private static final byte[] SP = {' '};
    private static final byte[] COLON = {':'};
    private static final byte[] QUESTION = {'?'};
}
