# The benchmarks' upload requests, sourced by bench/service-load and
# bench/axis-comparison: inventory documents of about 100 KiB by kind, and
# the agent's own request of each, captured by the sink (bench/sink.c -c).
#
# The sourcing script sets build (the build directory) and tmp (its
# temporary directory), compiles bench/sink.c to $tmp/sink, and keeps pids,
# the array of the pids its cleanup stops.
#
# Kinds of document, each about 100 KiB, the host name holding the
# XXXXXXXX that bench/lib/loadgen.c numbers:
#   ascii           package lines in ASCII
#   latin1          the same with Portuguese accented letters, ISO-8859-1
#   utf8            the same letters in UTF-8
#   escapes         ASCII with an ampersand or angle bracket in every line
#   latin1-escapes  the accented letters in ISO-8859-1 and the escapes
#                   together, as schools' documents have them
#   repeat          the ascii document (sent unchanged again and again)
#   collector       this machine's own document from inventory-collect

# Writes the document of kind $1 to file $2.
write_document() {
	if [ "$1" = collector ]; then
		"$build/inventory-collect" --output="$2" || return 1
		sed -i 's|<hostname>[^<]*</hostname>|<hostname>lab-XXXXXXXX</hostname>|' "$2"
		return 0
	fi
	python3 - "${1/repeat/ascii}" "$2" <<'EOF'
import sys
kind, path = sys.argv[1], sys.argv[2]
encoding = {'latin1': 'ISO-8859-1', 'latin1-escapes': 'ISO-8859-1'}.get(kind, 'UTF-8')
word = {'latin1': 'Descri\u00e7\u00e3o do pacote n\u00famero', 'utf8': 'Descri\u00e7\u00e3o do pacote n\u00famero',
        'escapes': 'Tools &amp; libraries &lt;core&gt;',
        'latin1-escapes': 'Ferramentas &amp; bibliotecas &lt;n\u00facleo&gt; do pacote n\u00famero'}
word = word.get(kind, 'Description of the package number')
head = '<?xml version="1.0" encoding="%s"?>\n<inventory><hostname>lab-XXXXXXXX</hostname><packages>\n' % encoding
tail = '</packages></inventory>\n'
body, i = '', 0
while len((head + body + tail).encode(encoding)) < 102400 - 200:
    i += 1
    body += '<package name="pkg-%d" version="1.%d">%s %d</package>\n' % (i, i, word, i)
text = head + body
pad = ' ' * (102400 - len((text + tail).encode(encoding)) - len('<pad></pad>'))
open(path, 'wb').write((text + '<pad>' + pad + '</pad>' + tail).encode(encoding))
EOF
}

# Captures the agent's request of the document of kind $1 into
# $tmp/cap-$1/request-1.head and .body. The agent is installed once from
# the build into $tmp/agent/inst, its document in $tmp/agent/data.
capture_request() {
	local root="$tmp/agent" p kind=$1
	mkdir -p "$root/data" "$tmp/cap-$kind"
	[ -x "$root/inst/bin/client" ] || cmake --install "$build" --prefix "$root/inst" > /dev/null
	write_document "$kind" "$root/data/collect-data.xml" || return 1
	rm -f "$tmp/sink.port"
	"$tmp/sink" -c "$tmp/cap-$kind" "$tmp/sink.port" &
	p=$!
	pids+=("$p")
	for _ in $(seq 100); do [ -s "$tmp/sink.port" ] && break; sleep 0.1; done
	"$root/inst/bin/client" -i -l "http://127.0.0.1:$(cat "$tmp/sink.port")/axis/Tamrel" > /dev/null
	kill "$p"
	wait "$p" 2> /dev/null || true
	local kept=() q
	for q in "${pids[@]}"; do [ "$q" = "$p" ] || kept+=("$q"); done
	pids=("${kept[@]}")
	[ -s "$tmp/cap-$kind/request-1.body" ] || { echo "no request captured ($kind)" >&2; return 1; }
}
