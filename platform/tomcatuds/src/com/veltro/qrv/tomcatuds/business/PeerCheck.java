package com.veltro.qrv.tomcatuds.business;

import java.io.IOException;
import java.nio.channels.SocketChannel;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.util.HashSet;
import java.util.Set;
import jdk.net.ExtendedSocketOptions;
import jdk.net.UnixDomainPrincipal;

/**
 * The credentials of the listener a link to the gateway socket reaches, by the
 * rule every module type follows: it must run under this process's own user id
 * or one listed in the worker's setting udsAllowedPeerUids (handed on in the
 * environment variable of that name: comma-separated user ids, an entry that is
 * not a number ignored). A link to any other listener is refused before
 * anything is written on it.
 */
final class PeerCheck {
    private static final Set<UserPrincipal> ALLOWED = allowed(System.getenv("udsAllowedPeerUids"));

    private PeerCheck() {
    }

    /**
     * The users a setting allows: our own and those listed. Our own is the owner of the process,
     * or, for tests, the user id the property tomcatuds.ownUidForTest names (so that a refusal
     * shows without a second user on the system).
     */
    static Set<UserPrincipal> allowed(String setting) {
        Set<UserPrincipal> out = new HashSet<>();
        UserPrincipalLookupService users = FileSystems.getDefault().getUserPrincipalLookupService();
        String ownForTest = System.getProperty("tomcatuds.ownUidForTest", "");
        try {
            out.add(ownForTest.isEmpty() ? Files.getOwner(Path.of("/proc/self"))
                    : users.lookupPrincipalByName(ownForTest));
        } catch (IOException | RuntimeException e) {
            Log.info("own user id not known (" + e + "): only listed listeners are allowed");
        }
        for (String entry : (setting == null ? "" : setting).split(",")) {
            String uid = entry.trim();
            if (uid.isEmpty() || uid.length() > 10 || !uid.chars().allMatch(c -> c >= '0' && c <= '9')
                    || Long.parseLong(uid) > 0xffffffffL) {
                continue;
            }
            try {
                // Principals of user ids compare by id.
                out.add(users.lookupPrincipalByName(uid));
            } catch (IOException | RuntimeException e) {
                Log.info("udsAllowedPeerUids: user id " + uid + " not usable: " + e);
            }
        }
        return Set.copyOf(out);
    }

    /** Whether a listener running as user may be talked to. */
    static boolean allowedUser(UserPrincipal user) {
        return user != null && ALLOWED.contains(user);
    }

    /** Throws (after logging) unless the peer of the connected channel is allowed. */
    static void require(SocketChannel ch, String path) throws IOException {
        UserPrincipal user;
        try {
            UnixDomainPrincipal p = ch.getOption(ExtendedSocketOptions.SO_PEERCRED);
            user = p == null ? null : p.user();
        } catch (IOException | UnsupportedOperationException e) {
            user = null;
        }
        if (!allowedUser(user)) {
            String text = path + " connect refused, listener runs as user " + (user == null ? "<unknown>" : user.getName());
            Log.info(text);
            throw new IOException(text);
        }
    }
}
