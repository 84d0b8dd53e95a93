# busybox's shell with job control on the console ("set -m", as an interactive shell has it:
# every command it forks is put in a group of its own, by the shell and by the child, and made
# the terminal's foreground group by the child) runs short commands while another process
# creates and removes files in one directory; every command must run. On a machine without a
# terminal (the host's run) the shell runs the same commands without job control. PAIRS: the
# count of command pairs (each pair forks twice). Its files stay in the run's own directory, so
# runs side by side on one host do not share them.
PAIRS=${PAIRS:-1000}
rm -f jobs-stop
"$T/churn-gcc" churn-dir jobs-stop >churn.txt 2>&1 &
churn=$!
awk -v n=$PAIRS 'BEGIN {
  print "set -m"
  print "n=0"
  for (i = 0; i < n; i++) {
    print "(true) && n=$((n+1))"
    print "(echo x >f; rm f) && n=$((n+1))"
  }
  print "echo \"ran $n\""
}' >jobs-cmds
sh jobs-cmds >jobs.txt 2>jobs-err
echo "exit $?" >>jobs.txt
echo "tty-errors $(grep -c "can't set tty process group" jobs-err)" >>jobs.txt
touch jobs-stop
wait $churn
echo "exit $?" >>churn.txt
rm -f jobs-cmds jobs-err jobs-stop
