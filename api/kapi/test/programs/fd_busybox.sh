# The descriptor calls through busybox's shell and applets: redirections, here-documents,
# pipelines, command substitution, cat, cp and dd. Prints what the host's busybox prints.
#   sh fd_busybox.sh DIR      (DIR must exist; the files are made there)
d=$1
echo hello >"$d/f"
echo world >>"$d/f"
cat "$d/f"
cp "$d/f" "$d/g"
cat "$d/g"
x=$(cat "$d/f")
echo "subst=[$x]"
echo a | cat | wc -c
{ echo out; echo err >&2; } >"$d/both" 2>&1
cat "$d/both"
exec 3>"$d/fd3"
echo x >&3
echo y >&3
exec 3>&-
cat "$d/fd3"
cat <<HERE
here $x
  doc
HERE
cat <<'HERE' | wc -l
one
two
three
HERE
dd if=/dev/zero of="$d/z" bs=4096 count=256 2>/dev/null
wc -c <"$d/z"
printf '0123456789abcdefghij' >"$d/s"
dd if="$d/s" of="$d/t" bs=5 skip=1 count=2 2>/dev/null
cat "$d/t"; echo
dd if="$d/s" of="$d/t" bs=5 seek=3 count=1 conv=notrunc 2>/dev/null
od -c "$d/t" | head -2
read -r first <"$d/f"
echo "read=$first"
while read -r line; do echo "line: $line"; done <"$d/f"
echo tail >"$d/n"; cat "$d/n" "$d/n" | wc -l
exec 4<"$d/f"; read -r r4 <&4; echo "fd4=$r4"; exec 4<&-
echo done
