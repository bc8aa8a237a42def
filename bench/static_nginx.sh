# Sourced by the benchmarks that compare the bridge with nginx serving the
# same bytes as static files. start_static_nginx <dir> <port>: nginx with as
# many workers as cores, no logging of requests, serving <dir>/www as JSON
# on 127.0.0.1:<port>; its pid file is <dir>/nginx.pid, for the caller's
# clean-up. Returns once nginx answers.
start_static_nginx() {
  local dir=$1 port=$2
  cat >"$dir/nginx.conf" <<NGINX
user root;
worker_processes $(nproc);
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/nginx-body;
  proxy_temp_path $dir/nginx-proxy;
  fastcgi_temp_path $dir/nginx-fastcgi;
  uwsgi_temp_path $dir/nginx-uwsgi;
  scgi_temp_path $dir/nginx-scgi;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
    default_type "application/json; charset=utf-8";
  }
}
NGINX
  nginx -c "$dir/nginx.conf" -p "$dir"
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0; sleep 0.1; done
  echo "nginx did not answer on port $port" >&2
  return 1
}
