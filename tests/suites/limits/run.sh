# Limits a program reaches without harm to the system. EMFILE on both machines; the signals
# to the first process, forking to the limit and filling the memory only in the guest (on
# the host the first process and the memory are not the test's), their outcome in guest/.
for cc in gcc musl; do
  "$T/limits-$cc" emfile >"emfile-$cc.txt" 2>&1
  echo "exit $?" >>"emfile-$cc.txt"
done
if [ "$T" = /opt/suite ]; then
  "$T/limits-gcc" initsig >initsig.txt 2>&1
  echo "exit $?" >>initsig.txt
  # Its figures go to the console (stderr), the facts to the file.
  "$T/limits-gcc" forklimit >forklimit.txt
  echo "exit $?" >>forklimit.txt
  "$T/limits-gcc" memfill >memfill.txt
  echo "exit $?" >>memfill.txt
  "$T/limits-gcc" linkfill >linkfill.txt
  echo "exit $?" >>linkfill.txt
fi
