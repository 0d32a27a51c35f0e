package com.veltro.qrv.tomcatuds.business;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.math.BigInteger;
import java.nio.ByteBuffer;
import java.nio.channels.ReadableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Random;

/**
 * Randomised properties of the Java side's readers of outside input: the frame
 * reader of the gateway socket and the parser of the request text.
 *
 * Frames (written here by hand, not with the codec under test), delivered in
 * random pieces: valid ones are read back element for element; a header whose
 * number is beyond the bounds (any number of digits, also one that wraps in 32
 * or 64 bits) ends the stream with an IOException, never a frame; mutated
 * frames and seeds give frames within the bounds or an IOException, nothing
 * else. Request texts, generated and mutated: parsed into a request whose body
 * lies within the text, or refused; never another exception.
 *
 * Arguments: the seeds directory, the number of cases per seed, then the seeds.
 * Exit status 0 when every case holds; else the first failing case is printed.
 */
public final class ParserProperties {
    private static final BigInteger TWO_32 = BigInteger.ONE.shiftLeft(32);
    private static final BigInteger TWO_64 = BigInteger.ONE.shiftLeft(64);

    private final Random rnd;
    private final List<byte[]> frameSeeds = new ArrayList<>();
    private final List<byte[]> requestSeeds = new ArrayList<>();
    private long cases;

    private ParserProperties(long seed, Path seeds) throws IOException {
        rnd = new Random(seed);
        try (var files = Files.list(seeds)) {
            for (Path p : files.sorted().toList()) {
                (p.getFileName().toString().startsWith("frame") ? frameSeeds : requestSeeds).add(Files.readAllBytes(p));
            }
        }
    }

    public static void main(String[] args) throws Exception {
        Path seeds = Path.of(args[0]);
        int perSeed = Integer.parseInt(args[1]);
        long total = 0;
        for (int i = 2; i < args.length; i++) {
            long seed = Long.parseLong(args[i]);
            ParserProperties p = new ParserProperties(seed, seeds);
            try {
                p.run(perSeed);
            } catch (AssertionError e) {
                System.out.println("seed " + seed + ", case " + p.cases + ": " + e.getMessage());
                System.exit(1);
            }
            total += p.cases;
        }
        System.out.println("ok: " + total + " cases");
    }

    private void run(int n) throws Exception {
        for (int i = 0; i < n; i++) {
            cases++;
            switch (i % 5) {
                case 0 -> validFramesReadBack();
                case 1 -> headerNumbersBeyondTheBoundsEndTheStream();
                case 2 -> mutatedFramesStayWithinTheBounds();
                case 3 -> generatedRequestTexts();
                default -> mutatedRequestTexts();
            }
        }
    }

    // ---- frames

    /** Reads from bytes in random pieces (1 byte up to the rest). */
    private final class Pieces implements ReadableByteChannel {
        private final byte[] data;
        private int at;

        Pieces(byte[] data) {
            this.data = data;
        }

        @Override
        public int read(ByteBuffer dst) {
            if (at == data.length) {
                return -1;
            }
            int n = Math.min(dst.remaining(), 1 + rnd.nextInt(Math.max(1, Math.min(data.length - at, 4096))));
            n = Math.min(n, data.length - at);
            dst.put(data, at, n);
            at += n;
            return n;
        }

        @Override
        public boolean isOpen() {
            return true;
        }

        @Override
        public void close() {
        }
    }

    private static void ascii(ByteArrayOutputStream out, String s) {
        out.writeBytes(s.getBytes(StandardCharsets.US_ASCII));
    }

    private static byte[] frame(List<byte[]> elements) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ascii(out, "*" + elements.size() + "\r\n");
        for (byte[] e : elements) {
            if (e == null) {
                ascii(out, "$-1\r\n");
            } else {
                ascii(out, "$" + e.length + "\r\n");
                out.writeBytes(e);
                ascii(out, "\r\n");
            }
        }
        return out.toByteArray();
    }

    private byte[] randomBytes(int max) {
        int len = rnd.nextInt(10) == 0 ? rnd.nextInt(max + 1) : rnd.nextInt(Math.min(max, 40) + 1);
        byte[] b = new byte[len];
        rnd.nextBytes(b);
        if (len > 0 && rnd.nextBoolean()) {
            // Framing-like bytes inside a value.
            b[rnd.nextInt(len)] = (byte) "*$\r\n-0123456789".charAt(rnd.nextInt(15));
        }
        return b;
    }

    private void validFramesReadBack() throws IOException {
        List<List<byte[]>> frames = new ArrayList<>();
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        for (int f = 1 + rnd.nextInt(3); f > 0; f--) {
            List<byte[]> elements = new ArrayList<>();
            for (int i = rnd.nextInt(Bulk.MAX_ELEMENTS + 1); i > 0; i--) {
                elements.add(rnd.nextInt(8) == 0 ? null : randomBytes(70_000));
            }
            frames.add(elements);
            all.writeBytes(frame(elements));
        }
        byte[] bytes = all.toByteArray();
        Bulk.Reader reader = new Bulk.Reader(new Pieces(bytes));
        // Half of the time elements longer than a random size are skipped unread: they stand as
        // SKIPPED with their length, and the frames after them are read as whole as without.
        boolean skipping = rnd.nextBoolean();
        long most = rnd.nextInt(200);
        for (List<byte[]> want : frames) {
            List<byte[]> got = skipping ? reader.read((index, length) -> length <= most) : reader.read();
            check(got.size() == want.size(), "element count " + got.size() + " for " + want.size(), bytes);
            long lastSkipped = -1;
            for (int i = 0; i < want.size(); i++) {
                byte[] w = want.get(i);
                if (skipping && w != null && w.length > most) {
                    check(got.get(i) == Bulk.SKIPPED, "element " + i + " not skipped", bytes);
                    lastSkipped = w.length;
                } else {
                    check(Arrays.equals(got.get(i), w), "element " + i + " differs", bytes);
                }
            }
            check(reader.skippedLength() == lastSkipped, "skipped length " + reader.skippedLength(), bytes);
        }
        expectIoException(reader, "after the last frame", bytes);
    }

    /** A decimal number beyond what a 32-bit or 64-bit reading keeps, or within the bound. */
    private BigInteger headerNumber(long bound) {
        return switch (rnd.nextInt(6)) {
            case 0 -> TWO_32.add(BigInteger.valueOf(rnd.nextInt(64)));
            case 1 -> TWO_64.add(BigInteger.valueOf(rnd.nextInt(64)));
            case 2 -> BigInteger.valueOf(bound + 1 + rnd.nextInt(1000));
            case 3 -> new BigInteger(1 + rnd.nextInt(40), rnd).add(TWO_64);
            case 4 -> BigInteger.valueOf(Long.MAX_VALUE).add(BigInteger.valueOf(rnd.nextInt(3)));
            default -> BigInteger.valueOf(rnd.nextInt(64));
        };
    }

    private void headerNumbersBeyondTheBoundsEndTheStream() {
        boolean count = rnd.nextBoolean();
        BigInteger n = headerNumber(count ? Bulk.MAX_ELEMENTS : Bulk.MAX_FRAME_BYTES);
        long bound = count ? Bulk.MAX_ELEMENTS : Bulk.MAX_FRAME_BYTES;
        // What a reading that lost the high bits would see, so that such a reading finds a
        // well-formed frame to return.
        int wrapped = n.mod(TWO_32).min(BigInteger.valueOf(64)).intValue();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        if (count) {
            ascii(out, "*" + n + "\r\n");
            for (int i = 0; i < wrapped; i++) {
                ascii(out, "$1\r\nx\r\n");
            }
        } else {
            ascii(out, "*1\r\n$" + n + "\r\n");
            out.writeBytes(new byte[wrapped]);
            ascii(out, "\r\n");
        }
        byte[] bytes = out.toByteArray();
        Bulk.Reader reader = new Bulk.Reader(new Pieces(bytes));
        if (n.compareTo(BigInteger.valueOf(bound)) <= 0) {
            try {
                List<byte[]> got = reader.read();
                check(count ? got.size() == n.intValue() : got.get(0).length == n.intValue(),
                        "number " + n + " read as another", bytes);
            } catch (IOException e) {
                throw new AssertionError("number " + n + " within the bound refused: " + e.getMessage());
            }
            return;
        }
        expectIoException(reader, "number " + n + " beyond the bound", bytes);
    }

    private byte[] mutate(byte[] in) {
        byte[] b = in;
        for (int m = 1 + rnd.nextInt(4); m > 0; m--) {
            int at = b.length == 0 ? 0 : rnd.nextInt(b.length);
            switch (rnd.nextInt(4)) {
                case 0 -> {
                    if (b.length > 0) {
                        b = b.clone();
                        b[at] = (byte) rnd.nextInt(256);
                    }
                }
                case 1 -> {
                    byte[] c = new byte[b.length + 1];
                    System.arraycopy(b, 0, c, 0, at);
                    c[at] = (byte) "*$\r\n-0123456789".charAt(rnd.nextInt(15));
                    System.arraycopy(b, at, c, at + 1, b.length - at);
                    b = c;
                }
                case 2 -> {
                    if (b.length > 0) {
                        byte[] c = new byte[b.length - 1];
                        System.arraycopy(b, 0, c, 0, at);
                        System.arraycopy(b, at + 1, c, at, b.length - at - 1);
                        b = c;
                    }
                }
                default -> {
                    byte[] c = Arrays.copyOf(b, b.length * 2);
                    System.arraycopy(b, 0, c, b.length, b.length);
                    b = c;
                }
            }
        }
        return b;
    }

    private void mutatedFramesStayWithinTheBounds() {
        byte[] base;
        if (!frameSeeds.isEmpty() && rnd.nextBoolean()) {
            base = frameSeeds.get(rnd.nextInt(frameSeeds.size()));
        } else {
            List<byte[]> elements = new ArrayList<>();
            for (int i = rnd.nextInt(6); i > 0; i--) {
                elements.add(randomBytes(200));
            }
            base = frame(elements);
        }
        byte[] bytes = mutate(base);
        Bulk.Reader reader = new Bulk.Reader(new Pieces(bytes));
        for (int frames = 0; frames < 100; frames++) {
            List<byte[]> got;
            try {
                got = reader.read();
            } catch (IOException e) {
                return;
            } catch (RuntimeException | Error e) {
                throw new AssertionError("not an IOException: " + e + " for " + hex(bytes));
            }
            check(got.size() <= Bulk.MAX_ELEMENTS, "too many elements", bytes);
            long sum = 0;
            for (byte[] e : got) {
                sum += e == null ? 0 : e.length;
            }
            check(sum <= Bulk.MAX_FRAME_BYTES && sum <= bytes.length, "elements beyond the input", bytes);
        }
        throw new AssertionError("more frames than bytes allow: " + hex(bytes));
    }

    private void expectIoException(Bulk.Reader reader, String what, byte[] bytes) {
        try {
            List<byte[]> got = reader.read();
            throw new AssertionError(what + ": a frame of " + got.size() + " elements instead of an IOException: "
                    + hex(bytes));
        } catch (IOException expected) {
            // the stream ends
        } catch (RuntimeException | Error e) {
            throw new AssertionError(what + ": " + e + " instead of an IOException: " + hex(bytes));
        }
    }

    // ---- request texts

    private static final String[] METHODS = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "G(T", ""};
    private static final String[] TARGETS = {"/jm/x", "/jm/o%20x?q=1&r=%7C", "http://gw.example:8080/jm/a?b=2",
        "https://gw.example", "*", "jm/x", "/jm/a\u0001b", ""};

    private String chunkSize(int real) {
        return switch (rnd.nextInt(8)) {
            case 0 -> "7fffffff";
            case 1 -> "ffffffffffffffffff";
            case 2 -> "100000000";
            case 3 -> "00000" + Integer.toHexString(real);
            case 4 -> "zz";
            case 5 -> Integer.toHexString(real + 1 + rnd.nextInt(5));
            default -> Integer.toHexString(real) + (rnd.nextBoolean() ? ";x=y" : "");
        };
    }

    private void generatedRequestTexts() {
        StringBuilder t = new StringBuilder();
        t.append(METHODS[rnd.nextInt(METHODS.length)]).append(' ').append(TARGETS[rnd.nextInt(TARGETS.length)]);
        if (rnd.nextInt(10) > 0) {
            t.append(" HTTP/1.1");
        }
        t.append("\r\n");
        for (int i = rnd.nextInt(4); i > 0; i--) {
            t.append("X-H").append(i).append(": ").append(rnd.nextInt(1000)).append("\r\n");
        }
        boolean chunked = rnd.nextBoolean();
        StringBuilder body = new StringBuilder();
        if (chunked) {
            t.append("Transfer-Encoding: chunked\r\n\r\n");
            for (int c = rnd.nextInt(4); c > 0; c--) {
                int len = rnd.nextInt(20);
                body.append(chunkSize(len)).append("\r\n").append("b".repeat(len));
                if (rnd.nextInt(8) > 0) {
                    body.append("\r\n");
                }
            }
            if (rnd.nextInt(6) > 0) {
                body.append("0\r\n\r\n");
            }
        } else {
            int len = rnd.nextInt(30);
            int declared = rnd.nextInt(6) == 0 ? len + rnd.nextInt(10) - 5 : len;
            t.append("Content-Length: ").append(rnd.nextInt(12) == 0 ? "99999999999999999999" : declared)
                    .append("\r\n\r\n");
            body.append("c".repeat(len));
        }
        if (rnd.nextInt(10) == 0) {
            t.setLength(Math.max(0, t.length() - 2));
        }
        parse((t.toString() + body).getBytes(StandardCharsets.ISO_8859_1));
    }

    private void mutatedRequestTexts() {
        if (requestSeeds.isEmpty()) {
            return;
        }
        parse(mutate(requestSeeds.get(rnd.nextInt(requestSeeds.size()))));
    }

    private void parse(byte[] text) {
        try {
            Replay.Request r = Replay.Request.parse(text);
            check(r.head != null && r.head.length > 0, "no head", text);
            check(r.bodyOffset >= 0 && r.bodyLength >= 0 && r.bodyLength <= Bulk.MAX_FRAME_BYTES
                    && (long) r.bodyOffset + r.bodyLength <= r.body.length, "body outside its array", text);
            check(r.bodyLength <= text.length, "body longer than the text", text);
        } catch (Replay.Refused refused) {
            check(refused.status >= 400 && refused.status < 600, "refusal status " + refused.status, text);
        } catch (RuntimeException | Error e) {
            throw new AssertionError("not a refusal: " + e + " for " + hex(text));
        }
    }

    // ---- helpers

    private static void check(boolean ok, String what, byte[] input) {
        if (!ok) {
            throw new AssertionError(what + ": " + hex(input));
        }
    }

    private static String hex(byte[] b) {
        return HexFormat.of().formatHex(b, 0, Math.min(b.length, 300)) + (b.length > 300 ? "..." : "");
    }
}
