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
            long count = header('*', "not an array");
            if (count < 0 || count > MAX_ELEMENTS) {
                throw new IOException("bad element count " + count);
            }
            List<byte[]> out = new ArrayList<>((int) count);
            long total = 0;
            for (int i = 0; i < count; i++) {
                long len = header('$', "not a bulk string");
                if (len == -1) {
                    out.add(null);
                    continue;
                }
                if (len < 0 || len > MAX_FRAME_BYTES - total) {
                    throw new IOException("bulk string too long: " + len);
                }
                total += len;
                byte[] value = new byte[(int) len];
                fill(value);
                if (next() != '\r' || next() != '\n') {
                    throw new IOException("bulk string not ended by CRLF");
                }
                out.add(value);
            }
            return out;
        }

        /**
         * A header line: the kind's character, a decimal number (may be negative), CRLF.
         * The number is read whole as a 64-bit value; one beyond it is refused.
         */
        private long header(char kind, String notKind) throws IOException {
            int c = next();
            if (c != kind) {
                throw new IOException(notKind + ": starts with " + c);
            }
            boolean negative = false;
            long n = 0;
            int digits = 0;
            for (int read = 1;; read++) {
                if (read > MAX_HEADER_LINE) {
                    throw new IOException("header line too long");
                }
                c = next();
                if (c == '\r') {
                    if (next() != '\n' || digits == 0) {
                        throw new IOException("bad count");
                    }
                    return negative ? -n : n;
                }
                if (c == '-' && read == 1) {
                    negative = true;
                } else if (c >= '0' && c <= '9' && n <= (Long.MAX_VALUE - (c - '0')) / 10) {
                    n = n * 10 + (c - '0');
                    digits++;
                } else {
                    throw new IOException("bad count");
                }
            }
        }

        private int next() throws IOException {
            while (!buf.hasRemaining()) {
                more();
            }
            return buf.get() & 0xff;
        }

        private void more() throws IOException {
            buf.compact();
            int n = channel.read(buf);
            buf.flip();
            if (n < 0) {
                throw new EOFException("peer closed");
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
