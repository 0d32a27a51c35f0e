package com.veltro.qrv.tomcatuds.business;

import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.time.Duration;

/** Whether a Tomcat module answers its health URL on the local connector. */
public final class HealthChecker {
    private static final HttpClient CLIENT = HttpClient.newBuilder()
            .version(HttpClient.Version.HTTP_1_1)
            .followRedirects(HttpClient.Redirect.NEVER)
            .connectTimeout(Duration.ofSeconds(5))
            .build();

    private HealthChecker() {
    }

    /**
     * GET url on 127.0.0.1 at the port of -Dtomcatuds.port (else the given one);
     * true for a 2xx or 3xx answer.
     */
    public static boolean queryModuleLoad(String url, String port, String key, String udsPath) {
        String p = System.getProperty("tomcatuds.port", port);
        try {
            HttpRequest req = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + Integer.parseInt(p) + url))
                    .timeout(Duration.ofSeconds(5))
                    .GET()
                    .build();
            int status = CLIENT.send(req, HttpResponse.BodyHandlers.discarding()).statusCode();
            return status >= 200 && status < 400;
        } catch (Exception e) {
            if (e instanceof InterruptedException) {
                Thread.currentThread().interrupt();
            }
            return false;
        }
    }
}
