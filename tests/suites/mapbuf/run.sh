# Read and write calls whose buffers are untouched mappings of the files they work on (and
# of other files, tmpfs and System V segments), over both C libraries.
for cc in gcc musl; do
  "$T/mapped_buffers-$cc" >"mapped-$cc.txt" 2>&1
  echo "exit $?" >>"mapped-$cc.txt"
done
