import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.net.StandardProtocolFamily;
import java.net.StandardSocketOptions;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The replay's own floor: requests written to Tomcat's connector the way the
 * module's Java side writes them (one persistent HTTP/1.1 connection per
 * request in flight, the whole request in one write, the response read to its
 * Content-Length), from `threads` threads that each keep one request in
 * flight, with nothing else on the road.
 *
 *   java ReplayFloor.java <socket path | port> <threads> <seconds> <target>
 *
 * Prints "<requests> <client CPU ns>" (CPU of the sending threads only).
 */
public final class ReplayFloor {
    public static void main(String[] args) throws Exception {
        String where = args[0];
        int threads = Integer.parseInt(args[1]);
        long seconds = Long.parseLong(args[2]);
        String target = args[3];
        boolean uds = where.startsWith("/");
        SocketAddress address = uds ? UnixDomainSocketAddress.of(where)
                : new InetSocketAddress("127.0.0.1", Integer.parseInt(where));
        byte[] request = ("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: floor\r\n\r\n")
                .getBytes(StandardCharsets.ISO_8859_1);
        AtomicLong requests = new AtomicLong();
        AtomicLong cpu = new AtomicLong();
        ThreadMXBean mx = ManagementFactory.getThreadMXBean();
        long end = System.nanoTime() + seconds * 1_000_000_000L;
        Thread[] all = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            all[t] = new Thread(() -> {
                long n = 0;
                long cpuStart = mx.getCurrentThreadCpuTime();
                // A connection the connector closes (its keep-alive limit) is replaced, as the Java side does.
                while (System.nanoTime() < end) {
                    try (SocketChannel ch = uds ? SocketChannel.open(StandardProtocolFamily.UNIX) : SocketChannel.open()) {
                        if (!uds) {
                            ch.setOption(StandardSocketOptions.TCP_NODELAY, true);
                        }
                        ch.connect(address);
                        ByteBuffer out = ByteBuffer.wrap(request);
                        ByteBuffer in = ByteBuffer.allocate(64 * 1024);
                        while (System.nanoTime() < end) {
                            out.rewind();
                            while (out.hasRemaining()) {
                                ch.write(out);
                            }
                            in.clear();
                            boolean keep = readResponse(ch, in);
                            n++;
                            if (!keep) {
                                break;
                            }
                        }
                    } catch (IOException e) {
                        System.err.println("floor: " + e);
                        break;
                    }
                }
                cpu.addAndGet(mx.getCurrentThreadCpuTime() - cpuStart);
                requests.addAndGet(n);
            });
            all[t].start();
        }
        for (Thread t : all) {
            t.join();
        }
        System.out.println(requests.get() + " " + cpu.get());
    }

    /** Reads one response with a Content-Length body (what the echo servlet sends); false after "Connection: close". */
    private static boolean readResponse(SocketChannel ch, ByteBuffer in) throws IOException {
        int headEnd = -1;
        long length = 0;
        boolean keep = true;
        for (;;) {
            if (ch.read(in) < 0) {
                throw new IOException("closed");
            }
            byte[] b = in.array();
            if (headEnd < 0) {
                for (int i = 3; i < in.position(); i++) {
                    if (b[i - 3] == '\r' && b[i - 2] == '\n' && b[i - 1] == '\r' && b[i] == '\n') {
                        headEnd = i + 1;
                        String head = new String(b, 0, headEnd, StandardCharsets.ISO_8859_1).toLowerCase();
                        int at = head.indexOf("\ncontent-length:");
                        if (at >= 0) {
                            length = Long.parseLong(head.substring(at + 16, head.indexOf('\r', at)).trim());
                        }
                        keep = !head.contains("\nconnection: close");
                        break;
                    }
                }
            }
            if (headEnd >= 0 && in.position() >= headEnd + length) {
                return keep;
            }
        }
    }
}
