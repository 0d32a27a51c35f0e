package com.veltro.qrv.tomcatuds.business;

import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Set;
import java.util.TreeSet;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import org.apache.catalina.LifecycleState;
import org.apache.catalina.Service;
import org.apache.catalina.connector.Connector;

/**
 * The connectors the Java side hands requests to, added to the running Tomcat
 * through its own API once it has started (the base directory's configuration
 * files stay as the application wrote them): the local connector (no socket)
 * and the replay connector on a Unix-domain socket. Each takes the settings of
 * the users' first HTTP/1.1 connector that apply to a request (body and header
 * sizes, URI encoding, ...). A connector that does not start is removed again;
 * requests then go to the users' connector.
 */
final class RuntimeConnectors {
    /** Connector settings taken over from the users' connector (where it has them). */
    private static final String[] TAKEN = {"maxPostSize", "maxSavePostSize", "maxParameterCount", "maxCookieCount",
        "URIEncoding", "useBodyEncodingForURI", "parseBodyMethods", "allowTrace", "enableLookups", "xpoweredBy",
        "encodedSolidusHandling", "proxyName", "proxyPort", "maxHttpHeaderSize", "maxHttpRequestHeaderSize",
        "maxHttpResponseHeaderSize", "relaxedPathChars", "relaxedQueryChars", "rejectIllegalHeader",
        "maxSwallowSize", "maxTrailerSize", "maxExtensionSize", "allowedTrailerHeaders", "compression",
        "compressionMinSize", "compressibleMimeType", "noCompressionStrongETag", "server", "serverRemoveAppProvidedValues",
        "connectionTimeout", "keepAliveTimeout", "continueResponseTiming", "allowHostHeaderMismatch",
        "rejectSuspiciousURIs"};

    private static boolean added;

    private RuntimeConnectors() {
    }

    /** Adds the two connectors once per JVM, when Tomcat runs; later calls do nothing. */
    static synchronized void addOnce() {
        if (added) {
            return;
        }
        Service service = runningService();
        if (service == null) {
            return;
        }
        added = true;
        Connector users = usersConnector(service);
        add(service, users, LocalProtocol.class.getName(), null);
        Path socket = Replay.REPLAY_SOCKET;
        if (socket != null) {
            if (socket.toString().getBytes(java.nio.charset.StandardCharsets.UTF_8).length >= 108) {
                Log.info("replay socket path too long, requests replayed on the HTTP connector: " + socket);
            } else {
                try {
                    Files.deleteIfExists(socket);
                } catch (java.io.IOException e) {
                    Log.info("stale replay socket " + socket + " not removed: " + e.getMessage());
                }
                add(service, users, "org.apache.coyote.http11.Http11NioProtocol", socket);
            }
        }
    }

    /** The first started Service of the running Tomcat (by name), or null. */
    private static Service runningService() {
        try {
            MBeanServer mbs = ManagementFactory.getPlatformMBeanServer();
            Set<ObjectName> names = new TreeSet<>(mbs.queryNames(new ObjectName("*:type=Service"), null));
            for (ObjectName n : names) {
                Object o = mbs.getAttribute(n, "managedResource");
                if (o instanceof Service s && s.getState() == LifecycleState.STARTED) {
                    return s;
                }
            }
        } catch (Exception | LinkageError e) {
            Log.info("no running Tomcat found: " + e);
        }
        return null;
    }

    /** The users' first HTTP/1.1 connector, or null. */
    private static Connector usersConnector(Service service) {
        for (Connector c : service.findConnectors()) {
            String protocol = c.getProtocolHandlerClassName();
            if (protocol != null && protocol.contains("Http11")) {
                return c;
            }
        }
        return null;
    }

    private static void add(Service service, Connector users, String protocol, Path socket) {
        String what = socket == null ? "local connector" : "replay connector on " + socket;
        Connector c;
        try {
            c = new Connector(protocol);
            if (users != null) {
                for (String name : TAKEN) {
                    Object v = users.getProperty(name);
                    if (v != null) {
                        c.setProperty(name, String.valueOf(v));
                    }
                }
                c.setURIEncoding(users.getURIEncoding());
                c.setMaxPostSize(users.getMaxPostSize());
                c.setMaxSavePostSize(users.getMaxSavePostSize());
                c.setMaxParameterCount(users.getMaxParameterCount());
                c.setAllowTrace(users.getAllowTrace());
                c.setEnableLookups(users.getEnableLookups());
                c.setXpoweredBy(users.getXpoweredBy());
                c.setUseBodyEncodingForURI(users.getUseBodyEncodingForURI());
            }
            if (socket != null) {
                c.setProperty("unixDomainSocketPath", socket.toString());
                c.setProperty("unixDomainSocketPathPermissions", "rw-------");
                c.setProperty("maxKeepAliveRequests", "-1");
            }
            service.addConnector(c);
        } catch (Exception | LinkageError e) {
            Log.info(what + " not added, requests go to the HTTP connector: " + e);
            return;
        }
        if (c.getState() != LifecycleState.STARTED) {
            Log.info(what + " did not start (" + c.getStateName() + "), requests go to the HTTP connector");
            try {
                service.removeConnector(c);
            } catch (RuntimeException e) {
                Log.info(what + " not removed: " + e);
            }
            return;
        }
        Log.info(what + " added");
    }
}
