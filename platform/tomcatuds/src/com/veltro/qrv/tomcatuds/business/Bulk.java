package com.veltro.qrv.tomcatuds.business;

import java.io.ByteArrayOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ReadableByteChannel;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Arrays of bulk strings, the framing of the gateway socket:
 * "*" count CRLF, then per element "$" length CRLF bytes CRLF ("$-1" CRLF: nil).
 * Counts and lengths are bounded; a frame that breaks the framing is an IOException.
 */
final class Bulk {
    static final int MAX_ELEMENTS = 64;
    static final int MAX_FRAME_BYTES = 256 * 1024 * 1024;
    private static final int MAX_HEADER_LINE = 32;

    private Bulk() {
    }

    static byte[] encode(Object... elements) {
        ByteArrayOutputStream out = new ByteArrayOutputStream(256);
        writeAscii(out, "*" + elements.length + "\r\n");
        for (Object e : elements) {
            byte[] bytes = e instanceof byte[] ? (byte[]) e : String.valueOf(e).getBytes(StandardCharsets.UTF_8);
            writeAscii(out, "$" + bytes.length + "\r\n");
            out.write(bytes, 0, bytes.length);
            writeAscii(out, "\r\n");
        }
        return out.toByteArray();
    }

    private static void writeAscii(ByteArrayOutputStream out, String s) {
        byte[] b = s.getBytes(StandardCharsets.US_ASCII);
        out.write(b, 0, b.length);
    }

    static String text(byte[] b) {
        return b == null ? null : new String(b, StandardCharsets.UTF_8);
    }

    /** Reads whole frames from a blocking channel through its own buffer. */
    static final class Reader {
        private final ReadableByteChannel channel;
        private final ByteBuffer buf = ByteBuffer.allocate(64 * 1024);

        Reader(ReadableByteChannel channel) {
            this.channel = channel;
            buf.flip();
        }

        /** The next frame's elements (null entries for nil); EOFException at the end. */
        List<byte[]> read() throws IOException {
            String head = line();
            if (head.isEmpty() || head.charAt(0) != '*') {
                throw new IOException("not an array: " + quote(head));
            }
            int count = number(head);
            if (count < 0 || count > MAX_ELEMENTS) {
                throw new IOException("bad element count " + count);
            }
            List<byte[]> out = new ArrayList<>(count);
            long total = 0;
            for (int i = 0; i < count; i++) {
                String h = line();
                if (h.isEmpty() || h.charAt(0) != '$') {
                    throw new IOException("not a bulk string: " + quote(h));
                }
                int len = number(h);
                if (len == -1) {
                    out.add(null);
                    continue;
                }
                total += len;
                if (len < 0 || total > MAX_FRAME_BYTES) {
                    throw new IOException("bulk string too long: " + len);
                }
                byte[] value = new byte[len];
                fill(value);
                byte[] crlf = new byte[2];
                fill(crlf);
                if (crlf[0] != '\r' || crlf[1] != '\n') {
                    throw new IOException("bulk string not ended by CRLF");
                }
                out.add(value);
            }
            return out;
        }

        private static int number(String head) throws IOException {
            try {
                return Integer.parseInt(head.substring(1));
            } catch (NumberFormatException e) {
                throw new IOException("bad count " + quote(head));
            }
        }

        private static String quote(String s) {
            return "\"" + (s.length() > 20 ? s.substring(0, 20) + "..." : s) + "\"";
        }

        private boolean more() throws IOException {
            buf.compact();
            int n = channel.read(buf);
            buf.flip();
            if (n < 0) {
                throw new EOFException("peer closed");
            }
            return n > 0;
        }

        private String line() throws IOException {
            StringBuilder sb = new StringBuilder();
            for (;;) {
                while (!buf.hasRemaining()) {
                    more();
                }
                char c = (char) (buf.get() & 0xff);
                if (c == '\n' && sb.length() > 0 && sb.charAt(sb.length() - 1) == '\r') {
                    sb.setLength(sb.length() - 1);
                    return sb.toString();
                }
                sb.append(c);
                if (sb.length() > MAX_HEADER_LINE) {
                    throw new IOException("header line too long");
                }
            }
        }

        private void fill(byte[] out) throws IOException {
            int at = 0;
            while (at < out.length) {
                while (!buf.hasRemaining()) {
                    more();
                }
                int n = Math.min(buf.remaining(), out.length - at);
                buf.get(out, at, n);
                at += n;
            }
        }
    }
}
