package com.veltro.qrv.tomcatuds.business;

/** A Java side whose check of finished requests throws (put before the real one on the class path). */
public final class ReqReceiverMgt {
    private ReqReceiverMgt() {
    }

    public static boolean checkWhetherStopOver() {
        throw new IllegalStateException("thrown by the test's Java side");
    }
}
