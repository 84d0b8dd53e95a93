# Exit statuses through the shell, then the program over both C libraries.
umask 022
sh -c 'exit 3'; echo "sh -c 'exit 3': $?" >shell.txt
(exit 300); echo "(exit 300): $?" >>shell.txt
for cc in gcc musl; do
  mkdir "$cc" && (cd "$cc" && "$T/basics-$cc" >out.txt)
done
