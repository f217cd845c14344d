-- wrk script: every request in absolute form (GET http://host:port/path), as a
-- browser sends it to an HTTP proxy. The target URL is the first script argument.
init = function(args)
  req = wrk.format("GET", args[1], { ["Host"] = args[1]:match("^https?://([^/]+)") })
end
request = function()
  return req
end
