# Rules for a cache in front of a published tree (docs/deploying.md, "A cache or CDN in front").
# Include this file after the backend that names the origin server (nginx with nginx/exshell.conf,
# or any static server that sends the cache headers of docs/deploying.md):
#
#     vcl 4.1;
#     backend default { .host = "origin.internal"; .port = "80"; }
#     include "/etc/varnish/exshell.vcl";
#
# The origin's Cache-Control decides how long each file is kept; these rules only keep the cache
# from changing the bytes or splitting its copies, and let the publishing machine purge a file.

acl exshell_purgers {
    "127.0.0.1";
    "::1";
}

sub vcl_recv {
    # A purge drops a file at once, so a promotion, a new rollout percentage or a halt reaches the
    # devices without waiting for the short cache life.
    if (req.method == "PURGE") {
        if (!client.ip ~ exshell_purgers) {
            return (synth(405, "Not allowed"));
        }
        return (purge);
    }
    # Devices only read.
    if (req.method != "GET" && req.method != "HEAD") {
        return (synth(405, "Not allowed"));
    }
    # Every file is public and the same for everyone: nothing of the request splits the cache.
    unset req.http.Cookie;
    unset req.http.Authorization;
    # The bytes go out as stored, with a length: no compression on the fly.
    unset req.http.Accept-Encoding;
    return (hash);
}

sub vcl_backend_response {
    # Kept exactly as long as the origin says, and never compressed.
    set beresp.do_gzip = false;
    # No stale copy of a file that says which content is current: a device would otherwise read
    # an old descriptor after a purge.
    set beresp.grace = 0s;
}
