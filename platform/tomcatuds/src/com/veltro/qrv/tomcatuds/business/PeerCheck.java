package com.veltro.qrv.tomcatuds.business;

import java.io.IOException;
import java.nio.channels.SocketChannel;
import java.util.Arrays;
import java.util.Set;
import java.util.stream.Collectors;
import jdk.net.ExtendedSocketOptions;
import jdk.net.UnixDomainPrincipal;

/**
 * The credentials of the listener a link to the gateway socket reaches: it
 * must run under this process's own user, or one named in the setting
 * tomcatuds.allowedPeerUsers (user names, comma-separated). A link to any
 * other listener is refused before anything is written on it.
 */
final class PeerCheck {
    private static final String OWN_USER = ProcessHandle.current().info().user()
            .orElse(System.getProperty("user.name", ""));
    private static final Set<String> ALLOWED = allowed(System.getProperty("tomcatuds.allowedPeerUsers", ""));

    private PeerCheck() {
    }

    static Set<String> allowed(String setting) {
        return Arrays.stream(setting.split(",")).map(String::trim).filter(u -> !u.isEmpty())
                .collect(Collectors.toUnmodifiableSet());
    }

    /** Whether a listener running as user may be talked to. */
    static boolean allowedUser(String user) {
        return user != null && !user.isEmpty() && (user.equals(OWN_USER) || ALLOWED.contains(user));
    }

    /** Throws (after logging) unless the peer of the connected channel is allowed. */
    static void require(SocketChannel ch, String path) throws IOException {
        String user;
        try {
            UnixDomainPrincipal p = ch.getOption(ExtendedSocketOptions.SO_PEERCRED);
            user = p == null ? null : p.user().getName();
        } catch (IOException | UnsupportedOperationException e) {
            user = null;
        }
        if (!allowedUser(user)) {
            String text = path + " connect refused, listener runs as user " + (user == null ? "<unknown>" : user);
            Log.info(text);
            throw new IOException(text);
        }
    }
}
