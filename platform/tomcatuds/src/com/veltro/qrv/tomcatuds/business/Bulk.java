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
    /**
     * What a frame holds in place of an element its reader chose not to take (see
     * Sizer): compared by identity; the element's bytes were read and dropped.
     */
    static final byte[] SKIPPED = new byte[0];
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

    /** Decides, before an element's bytes are read, whether they are taken into memory. */
    interface Sizer {
        /** True: the element of the frame at index with length bytes is read into an array; false: skipped. */
        boolean take(int index, long length) throws IOException;
    }

    /** Reads whole frames from a blocking channel through its own buffer. */
    static final class Reader {
        private final ReadableByteChannel channel;
        private final ByteBuffer buf = ByteBuffer.allocate(64 * 1024);
        private long skipped = -1;

        Reader(ReadableByteChannel channel) {
            this.channel = channel;
            buf.flip();
        }

        /** The next frame's elements (null entries for nil); EOFException at the end. */
        List<byte[]> read() throws IOException {
            return read((index, length) -> true);
        }

        /**
         * The next frame, each element taken only when sizer agrees (asked once its
         * length is known, before anything is allocated for it); an element not taken is
         * read past and stands as SKIPPED, its length in skippedLength().
         */
        List<byte[]> read(Sizer sizer) throws IOException {
            skipped = -1;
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
                byte[] value;
                if (sizer.take(i, len)) {
                    value = new byte[(int) len];
                    fill(value);
                } else {
                    skip(len);
                    skipped = len;
                    value = SKIPPED;
                }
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

        /** The length of the last frame's element that was skipped (-1: none). */
        long skippedLength() {
            return skipped;
        }

        private void skip(long n) throws IOException {
            while (n > 0) {
                while (!buf.hasRemaining()) {
                    more();
                }
                int k = (int) Math.min(buf.remaining(), n);
                buf.position(buf.position() + k);
                n -= k;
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
