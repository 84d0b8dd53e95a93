# busybox's view of the time, resource, system-information and mount calls on this kernel
# (run by tests/qemu/72-time-calls.sh from /opt/time; every line it prints is fixed).
uname -a
date > /dev/null && echo date-ok
sleep 1 && echo slept-1
times > /dev/null && echo times-ok
(ulimit -n 100; echo "nofile=$(ulimit -n)")
ulimit -a > /dev/null && echo ulimit-a-ok
echo "nproc=$(nproc)"
uptime > /dev/null && echo uptime-ok
free > /dev/null && echo free-ok
echo "urandom-words=$(head -c 16 /dev/urandom | od -An -tx1 | wc -w)"
mkdir -p /mnt
mount -t tmpfs none /mnt && echo hello > /mnt/f && echo "read=$(cat /mnt/f)"
umount /mnt && echo "after-umount=$(ls -A /mnt | wc -l)"
mount -t proc none /mnt 2>&1 | grep -q "No such device" && echo proc-enodev
mount -t tmpfs none /mnt
mount -t tmpfs none /mnt 2>&1 | grep -q "busy" && echo second-ebusy
mkdir /mnt/sub
umount /mnt/sub 2>&1 | grep -q "Invalid argument" && echo sub-einval
umount /mnt && echo umounted
umount / 2>&1 | grep -q "busy" && echo root-ebusy
