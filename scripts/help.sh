# Sourced by the scripts and benches, with their arguments: -h or --help
# prints the script's opening comment (up to its "set -euo pipefail") and
# exits.
case ${1:-} in
-h | --help)
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  exit 0
  ;;
esac
