# The guest's helpers for tests/vm/cases: the stacks a case is set up on,
# what a case may do before its command, and what it expects. Sourced by
# run-cases, in the guest (dash, busybox, the real storage tools).
#
# A stack sets TARGET (what the command converts) and names its members;
# each image file lies in $W, which every case has to itself.

W=/tmp/case

# The two magic bytes at byte OFF of DEV, read through its page cache:
# "53 ef" before, "54 ef" after a conversion.
bytes_at() {
  dd if="$1" bs=1 skip="$2" count=2 2>/dev/null | od -An -tx1 | tr -s ' ' |
    sed 's/^ //; s/ $//'
}

mkfs() {
  mke2fs -q -F -t ext2 -b 1024 "$1"
}

# image NAME MIB: a sparse image file $W/NAME.img.
image() {
  truncate -s "$2M" "$W/$1.img"
}

attach() {
  losetup -f --show "$1"
}

# The stacks. Each prints what its tools say (kept in the case's log)
# and fails at the first step that fails.

# A loop device over an image, the target itself: what the programs knew
# before dm and md.
stack_loop() {
  IMG=$W/a.img
  image a 32 && LOOP=$(attach "$IMG") && TARGET=$LOOP && mkfs "$TARGET"
}

# dm-linear over a loop device over an image: /dev/mapper/lin.
stack_linear() {
  IMG=$W/a.img
  image a 32 && LOOP=$(attach "$IMG") &&
    dmsetup create lin --table "0 $(blockdev --getsz "$LOOP") linear $LOOP 0" &&
    TARGET=/dev/mapper/lin && mkfs "$TARGET"
}

# LVM: volume group vg0 on one PV, a loop device over an image; lv0 the
# target, lv1 its sibling, each with a filesystem. LVOFF: the byte on the
# PV where lv0 starts, as its dm table says.
stack_lvm() {
  IMG=$W/a.img
  image a 48 && LOOP=$(attach "$IMG") && PV=$LOOP &&
    pvcreate -q "$PV" && vgcreate -q vg0 "$PV" &&
    lvcreate -q -y -L 32M -n lv0 vg0 && lvcreate -q -y -L 4M -n lv1 vg0 &&
    TARGET=/dev/vg0/lv0 LV1=/dev/vg0/lv1 && mkfs "$TARGET" && mkfs "$LV1" &&
    LVOFF=$(dmsetup table vg0-lv0 | awk '$3 == "linear" { print $5 * 512 }') &&
    [ -n "$LVOFF" ]
}

# The LVM stack with a snapshot of lv0: lv0 becomes a snapshot-origin over
# vg0-lv0-real, and snap is lv0-real plus its COW device.
stack_snapshot() {
  stack_lvm && lvcreate -q -y -s -L 4M -n snap vg0/lv0 &&
    REAL=/dev/mapper/vg0-lv0-real SNAP=/dev/vg0/snap && [ -b "$REAL" ]
}

# LVM thin: pool vg0/pool (its data vg0-pool_tdata, metadata _tmeta) and
# two thin volumes in it, thin0 the target and thin1 its sibling.
stack_thin() {
  IMG=$W/a.img
  image a 40 && LOOP=$(attach "$IMG") && PV=$LOOP &&
    pvcreate -q "$PV" && vgcreate -q vg0 "$PV" &&
    lvcreate -q -y -L 16M -T vg0/pool &&
    lvcreate -q -y -V 32M -T vg0/pool -n thin0 &&
    lvcreate -q -y -V 32M -T vg0/pool -n thin1 &&
    TARGET=/dev/vg0/thin0 THIN1=/dev/vg0/thin1 TDATA=/dev/mapper/vg0-pool_tdata &&
    [ -b "$TDATA" ] && mkfs "$TARGET" && mkfs "$THIN1"
}

# dm-crypt (plain, aes-xts-plain64, a key file) over a loop device over an
# image: /dev/mapper/crypt; $LOOP holds the ciphertext.
stack_crypt() {
  IMG=$W/a.img
  image a 32 && LOOP=$(attach "$IMG") &&
    head -c 64 /dev/urandom >"$W/key" &&
    cryptsetup open --type plain --cipher aes-xts-plain64 --key-size 512 \
      --key-file "$W/key" "$LOOP" crypt &&
    TARGET=/dev/mapper/crypt && mkfs "$TARGET"
}

# md LEVEL over two loop devices over images of MIB each: /dev/md0,
# metadata 1.2 (the superblock 4 KiB in, the data after it). MDOFF: the
# byte of each member where the array's data starts, as mdadm --examine
# says.
stack_md() {
  IMG1=$W/a.img IMG2=$W/b.img
  image a "$2" && image b "$2" &&
    LOOP1=$(attach "$IMG1") && LOOP2=$(attach "$IMG2") &&
    mdadm --create /dev/md0 --run --quiet --metadata=1.2 --level="$1" \
      --raid-devices=2 $([ "$1" = raid1 ] && echo --assume-clean) \
      "$LOOP1" "$LOOP2" &&
    TARGET=/dev/md0 && mkfs "$TARGET" && sync &&
    { [ "$1" != raid1 ] || mdadm --wait-clean /dev/md0; } && md_settled &&
    MDOFF=$(mdadm --examine "$LOOP1" | awk '$1 == "Data" && $2 == "Offset" { print $4 * 512 }') &&
    [ -n "$MDOFF" ]
}
# Each member's md superblock (at 4 KiB) as its image holds it: the
# events count and the resync offset, in hex.
md_events() {
  dd if="$1" bs=1 skip=$((4096 + 200)) count=16 2>/dev/null | od -An -tx1 | tr -d ' \n'
}

# Waits for md's writes of its superblocks after mke2fs (the array marked
# clean lands on each member in its own time) to be in both images: the
# same events count on each, and the resync offset at its end (all ones).
md_settled() {
  i=0
  until e=$(md_events "$IMG1") && [ "$e" = "$(md_events "$IMG2")" ] &&
    [ "${e#????????????????}" = ffffffffffffffff ]; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "md superblocks unsettled: $e, $(md_events "$IMG2")"; return 1; }
    usleep 50000
  done
}
stack_raid1() { stack_md raid1 32; }
stack_raid0() { stack_md raid0 16; }
stack_mdlinear() { stack_md linear 16; }

# What a case does before its command.

# hold PATH [rw|append|read]: a sleep keeps PATH open on its descriptor 3
# (read-write by default), to the end of the case. HOLDER is its pid.
hold() {
  case ${2:-rw} in
    rw) sleep 1000 3<>"$1" & ;;
    append) sleep 1000 3>>"$1" & ;;
    read) sleep 1000 3<"$1" & ;;
  esac
  HOLDER=$!
  HOLDERS="$HOLDERS $HOLDER"
  i=0
  until [ "$(cat /proc/$HOLDER/comm 2>/dev/null)" = sleep ] &&
    [ -e /proc/$HOLDER/fd/3 ]; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "no sleep holds $1"; return 1; }
    usleep 50000
  done
}

# prime DEV OFF: a buffered read of the magic at byte OFF of DEV, so
# that DEV's page cache holds the old block; it must read 53 ef.
prime() {
  got=$(bytes_at "$1" "$2")
  [ "$got" = "53 ef" ] || { echo "$1 at $2 reads '$got' before the run"; return 1; }
}

# mount_on DEV: DEV mounted on /mnt/x.
mount_on() {
  mkdir -p /mnt/x && mount -t ext2 "$1" /mnt/x && MOUNTED=/mnt/x
}

# The commands' helpers.

# on_stdout DEV OFF COMMAND...: runs COMMAND with standard output open
# read-write on DEV, at byte OFF of it (a seek of the descriptor, as
# `exec 3<>DEV; dd bs=1 skip=OFF count=0 <&3` makes it), no other
# process keeping that descriptor. on_stderr: the same for standard error.
on_fd() {
  fd=$1 dev=$2 off=$3
  shift 3
  echo "$fd" >"$W/redirected"
  (
    exec 3<>"$dev" || exit 125
    dd bs=1 skip="$off" count=0 <&3 2>/dev/null
    pos=$(awk '$1 == "pos:" { print $2 }' /proc/self/fdinfo/3)
    [ "$pos" = "$off" ] || { echo "descriptor at $pos, not $off" >&2; exit 125; }
    case $fd in
      1) exec "$@" 1>&3 3>&- ;;
      2) exec "$@" 2>&3 3>&- ;;
    esac
  )
}
on_stdout() { on_fd 1 "$@"; }
on_stderr() { on_fd 2 "$@"; }

# while_suspended NAME COMMAND...: runs COMMAND, for 30 s at most, while
# device mapper device NAME is suspended, and resumes NAME after.
while_suspended() {
  suspended_name=$1
  shift
  dmsetup suspend "$suspended_name" || return 125
  timeout 30 "$@"
  st=$?
  dmsetup resume "$suspended_name"
  return $st
}

# What a case expects, after its command ran with $status, $W/out and
# $W/err; each adds what went wrong to $why (and to $beneath, the
# "lies beneath" part of the writer's naming).

fail() {
  why="${why:+$why; }$*"
}

# The image files' hashes, after a sync (what the loop devices wrote is in
# them).
image_hashes() {
  sync
  sha256sum "$W"/*.img
}

unchanged() {
  image_hashes >"$W/hashes.after"
  cmp -s "$W/hashes.before" "$W/hashes.after" ||
    fail "bytes changed: $(diff "$W/hashes.before" "$W/hashes.after" | grep '^+[0-9a-f]' | sed 's/.* //' | tr '\n' ' ')"
}

# Refused: status 1, a reason said (on stderr, or where stderr is the
# one redirected onto the storage, on stdout), no image file's bytes
# changed.
refused() {
  [ "$status" = 1 ] || fail "status $status, not 1"
  if [ "$(cat "$W/redirected" 2>/dev/null)" = 2 ]; then
    [ -s "$W/out" ] || fail "nothing on stdout"
  else
    [ -s "$W/err" ] || fail "nothing on stderr"
  fi
  unchanged
}

# writer: refused, and the holder named.
expect_writer() {
  refused
  grep -q "^Can't open $TARGET\$" "$W/out" || fail "no \"Can't open $TARGET\" on stdout"
  grep -Eq "Process $HOLDER \\(sleep\\) has .* open for writing" "$W/err" ||
    fail "stderr names not process $HOLDER (sleep) as a writer"
}

# beneath: the same, and the member said to lie beneath the target (a
# line of its own, "NAME [lies beneath]").
expect_beneath() {
  expect_writer
  grep -Fq "open for writing, which lies beneath $TARGET" "$W/err" ||
    beneath="stderr does not say 'open for writing, which lies beneath $TARGET'"
}

# quiet: refused, with nothing written anywhere (the filesystem still found).
expect_quiet() {
  refused
  dumpe2fs -h "$TARGET" >/dev/null 2>&1 || fail "dumpe2fs finds no filesystem on $TARGET"
}

# suspended: refused at once, a device said to be suspended.
expect_suspended() {
  refused
  grep -q " is suspended: nothing can be read through it until it is resumed$" "$W/err" ||
    fail "stderr does not say that a device is suspended"
}

# fresh DEV OFF...: converted, and each DEV reads the new magic at OFF
# through its page cache.
expect_fresh() {
  [ "$status" = 0 ] || fail "status $status, not 0"
  got=$(bytes_at "$TARGET" 1080)
  [ "$got" = "54 ef" ] || fail "$TARGET reads '$got' at 1080"
  while [ $# -ge 2 ]; do
    got=$(bytes_at "$1" "$2")
    [ "$got" = "54 ef" ] || fail "$1 reads '$got' at $2, a stale cache"
    shift 2
  done
}

# converted: every copy that dumpe2fs listed before reads 0xef54 in the
# reverse program's report, which turns them back; e2fsck finds the
# filesystem clean and the target's bytes are what they were.
expect_converted() {
  [ "$status" = 0 ] || fail "status $status, not 0"
  sbflip-reverse "$TARGET" >"$W/rev.out" 2>"$W/rev.err" </dev/null
  n=$(grep -c "magic number = 0xef54" "$W/rev.out")
  all=$(grep -c "magic number" "$W/rev.out")
  [ "$n" = "$COPIES" ] && [ "$all" = "$COPIES" ] ||
    fail "$n of $all copies read 0xef54, dumpe2fs listed $COPIES"
  sbflip-reverse --fix "$TARGET" >"$W/rev.out" 2>"$W/rev.err" </dev/null ||
    fail "sbflip-reverse --fix: status $?: $(head -n 2 "$W/rev.err")"
  e2fsck -fn "$TARGET" >"$W/fsck.out" 2>&1 ||
    fail "e2fsck -fn: status $?: $(tail -n 2 "$W/fsck.out" | tr '\n' ' ')"
  [ "$(sha256sum <"$TARGET")" = "$TARGET_HASH" ] || fail "$TARGET's bytes are not what they were"
}

# Undoes every stack: holders, mounts, dm devices, md arrays, loop devices.
teardown() {
  for p in $HOLDERS; do kill "$p" 2>/dev/null; done
  wait
  [ -z "$MOUNTED" ] || umount "$MOUNTED"
  [ ! -d /dev/vg0 ] || vgchange -q -an vg0 >/dev/null 2>&1
  dmsetup remove_all
  ! grep -q "^md0 " /proc/mdstat || mdadm --stop --quiet /dev/md0
  losetup -D
  rm -rf "$W"
}
