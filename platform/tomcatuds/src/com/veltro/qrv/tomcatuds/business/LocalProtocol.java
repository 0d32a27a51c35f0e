package com.veltro.qrv.tomcatuds.business;

import java.util.concurrent.Executor;
import java.util.concurrent.ScheduledExecutorService;
import org.apache.coyote.Adapter;
import org.apache.coyote.ProtocolHandler;
import org.apache.coyote.UpgradeProtocol;
import org.apache.tomcat.util.net.SSLHostConfig;

/**
 * The protocol of the local connector: a Tomcat connector without a socket.
 * RuntimeConnectors adds it to the running Tomcat through Tomcat's own API (the
 * base directory's server.xml stays a copy of the application's); once started,
 * it is where the module's requests are handed to Tomcat (see LocalExchange): the request text fills Tomcat's request, the
 * servlet runs on a request thread, and the answer is collected in memory.
 *
 * Attributes taken over from the users' connector that only a socket
 * connector knows (timeouts, buffer sizes, ...) are accepted and ignored; the
 * connector's own (maxPostSize, URIEncoding, ...) apply as usual.
 */
public final class LocalProtocol implements ProtocolHandler {
    /** The started local connector of this JVM, or null (one Tomcat per worker). */
    private static volatile LocalProtocol active;

    private volatile Adapter adapter;
    private volatile Executor executor;
    private volatile ScheduledExecutorService utilityExecutor;
    private volatile boolean accepting;

    public LocalProtocol() {
    }

    /** The local connector requests can be handed to now, or null. */
    static LocalProtocol active() {
        LocalProtocol p = active;
        return p != null && p.accepting && p.adapter != null ? p : null;
    }

    Adapter adapter() {
        return adapter;
    }

    @Override
    public Adapter getAdapter() {
        return adapter;
    }

    @Override
    public void setAdapter(Adapter adapter) {
        this.adapter = adapter;
    }

    @Override
    public Executor getExecutor() {
        return executor;
    }

    @Override
    public void setExecutor(Executor executor) {
        this.executor = executor;
    }

    @Override
    public ScheduledExecutorService getUtilityExecutor() {
        return utilityExecutor;
    }

    @Override
    public void setUtilityExecutor(ScheduledExecutorService utilityExecutor) {
        this.utilityExecutor = utilityExecutor;
    }

    /** The connector's port: none (the connector refuses a negative one). */
    public int getPort() {
        return 0;
    }

    /** Attributes meant for a socket connector: accepted, without effect here. */
    public boolean setProperty(String name, String value) {
        return true;
    }

    @Override
    public void init() {
    }

    @Override
    public void start() {
        accepting = true;
        active = this;
        Log.info("local connector started");
    }

    @Override
    public void pause() {
        accepting = false;
    }

    @Override
    public void resume() {
        accepting = true;
    }

    @Override
    public void stop() {
        accepting = false;
        if (active == this) {
            active = null;
        }
    }

    @Override
    public void destroy() {
        stop();
    }

    @Override
    public void closeServerSocketGraceful() {
        accepting = false;
    }

    @Override
    public long awaitConnectionsClose(long waitMillis) {
        return waitMillis;
    }

    @Override
    public boolean isSendfileSupported() {
        return false;
    }

    @Override
    public void addSslHostConfig(SSLHostConfig sslHostConfig) {
        Log.info("local connector: TLS settings ignored");
    }

    @Override
    public void addSslHostConfig(SSLHostConfig sslHostConfig, boolean replace) {
        addSslHostConfig(sslHostConfig);
    }

    @Override
    public SSLHostConfig[] findSslHostConfigs() {
        return new SSLHostConfig[0];
    }

    @Override
    public void addUpgradeProtocol(UpgradeProtocol upgradeProtocol) {
        Log.info("local connector: upgrade protocols ignored");
    }

    @Override
    public UpgradeProtocol[] findUpgradeProtocols() {
        return new UpgradeProtocol[0];
    }

    @Override
    public String getId() {
        return "tomcatuds-local";
    }
}
