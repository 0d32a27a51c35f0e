/* libkavrincommon.so: the client's companion library. Programs link it beside
 * libkavrinclient.so; the stand-in keeps everything in the client library. */
