package com.veltro.qrv.tomcatuds.business;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * Replays a request, received as the text of an HTTP/1.1 request, to Tomcat's
 * connector on the loopback address and gives back status, body and the
 * header list "Name%value|Name%value" without hop-by-hop headers.
 */
final class Replay {
    /** Request headers the HTTP client sets itself or refuses. */
    private static final Set<String> REQUEST_SKIPPED = Set.of("connection", "content-length", "expect", "host",
            "upgrade", "keep-alive", "transfer-encoding", "te", "trailer", "proxy-connection", "http2-settings");
    /** Response headers that describe only the hop to Tomcat. */
    private static final Set<String> RESPONSE_SKIPPED = Set.of("connection", "keep-alive", "transfer-encoding",
            "upgrade", "trailer", "te", "proxy-connection", "content-length", ":status");

    /**
     * The client's own tasks (writing the request, reading the answer into a byte
     * array: none of them blocks) run on its selector thread instead of being
     * handed to a thread pool: one thread hop fewer per request; the calling
     * request thread still waits in send().
     */
    static final HttpClient CLIENT = HttpClient.newBuilder()
            .version(HttpClient.Version.HTTP_1_1)
            .followRedirects(HttpClient.Redirect.NEVER)
            .connectTimeout(Duration.ofSeconds(5))
            .executor(Runnable::run)
            .build();

    static final class Answer {
        final int status;
        final byte[] body;
        final String headers;

        Answer(int status, byte[] body, String headers) {
            this.status = status;
            this.body = body;
            this.headers = headers;
        }
    }

    private Replay() {
    }

    static int port() {
        return Integer.getInteger("tomcatuds.port", 32018);
    }

    static Answer send(byte[] dump) throws IOException, InterruptedException {
        int end = indexOf(dump, new byte[] {'\r', '\n', '\r', '\n'});
        if (end < 0) {
            return new Answer(400, bytes("malformed request"), "");
        }
        String[] lines = new String(dump, 0, end, StandardCharsets.ISO_8859_1).split("\r\n");
        String[] start = lines[0].split(" ");
        if (start.length != 3) {
            return new Answer(400, bytes("malformed request line"), "");
        }
        String method = start[0];
        String target = start[1];
        if (target.startsWith("http://") || target.startsWith("https://")) {
            URI abs = URI.create(target);
            target = abs.getRawPath() + (abs.getRawQuery() == null ? "" : "?" + abs.getRawQuery());
        }
        boolean chunked = false;
        HttpRequest.Builder b;
        try {
            b = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + port() + target));
        } catch (IllegalArgumentException e) {
            return new Answer(400, bytes("bad request target"), "");
        }
        for (int i = 1; i < lines.length; i++) {
            int colon = lines[i].indexOf(':');
            if (colon <= 0) {
                continue;
            }
            String name = lines[i].substring(0, colon).trim();
            String value = lines[i].substring(colon + 1).trim();
            String lower = name.toLowerCase(Locale.ROOT);
            if (lower.equals("transfer-encoding") && value.toLowerCase(Locale.ROOT).contains("chunked")) {
                chunked = true;
            }
            if (REQUEST_SKIPPED.contains(lower)) {
                continue;
            }
            try {
                b.header(name, value);
            } catch (IllegalArgumentException e) {
                // A header the client refuses is not replayed.
            }
        }
        // The body is sent from the request text itself, without a copy.
        byte[] body = dump;
        int from = end + 4;
        int length = dump.length - from;
        if (chunked) {
            body = dechunk(dump, from);
            from = 0;
            length = body.length;
        }
        b.method(method, length == 0 && !method.equals("POST") && !method.equals("PUT")
                ? HttpRequest.BodyPublishers.noBody()
                : HttpRequest.BodyPublishers.ofByteArray(body, from, length));
        HttpResponse<byte[]> rsp = CLIENT.send(b.build(), HttpResponse.BodyHandlers.ofByteArray());
        return new Answer(rsp.statusCode(), rsp.body(), headerList(rsp.headers().map()));
    }

    static String headerList(Map<String, List<String>> headers) {
        StringBuilder sb = new StringBuilder();
        for (Map.Entry<String, List<String>> h : headers.entrySet()) {
            if (RESPONSE_SKIPPED.contains(h.getKey().toLowerCase(Locale.ROOT))) {
                continue;
            }
            for (String v : h.getValue()) {
                // The list form cannot carry "|" or line breaks in a value.
                if (v.indexOf('|') >= 0 || v.indexOf('\r') >= 0 || v.indexOf('\n') >= 0 || v.indexOf('\0') >= 0) {
                    continue;
                }
                if (sb.length() > 0) {
                    sb.append('|');
                }
                sb.append(h.getKey()).append('%').append(v);
            }
        }
        return sb.toString();
    }

    /** The chunked body that starts at in[from], decoded. */
    static byte[] dechunk(byte[] in, int from) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream(in.length - from);
        int at = from;
        for (;;) {
            int eol = indexOf(in, at, new byte[] {'\r', '\n'});
            if (eol < 0) {
                throw new IOException("bad chunk");
            }
            String size = new String(in, at, eol - at, StandardCharsets.ISO_8859_1);
            int semi = size.indexOf(';');
            int n = Integer.parseInt((semi >= 0 ? size.substring(0, semi) : size).trim(), 16);
            at = eol + 2;
            if (n == 0) {
                return out.toByteArray();
            }
            if (n < 0 || at + n > in.length) {
                throw new IOException("bad chunk size");
            }
            out.write(in, at, n);
            at += n + 2;
        }
    }

    static byte[] bytes(String s) {
        return s.getBytes(StandardCharsets.UTF_8);
    }

    private static int indexOf(byte[] hay, byte[] needle) {
        return indexOf(hay, 0, needle);
    }

    private static int indexOf(byte[] hay, int from, byte[] needle) {
        outer:
        for (int i = from; i + needle.length <= hay.length; i++) {
            for (int j = 0; j < needle.length; j++) {
                if (hay[i + j] != needle[j]) {
                    continue outer;
                }
            }
            return i;
        }
        return -1;
    }
}
