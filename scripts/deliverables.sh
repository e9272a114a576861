# Sourced by the scripts, from the project's top folder: reads
# modules/deliverables.txt into DELIVERABLES (the names, in order) and
# DELIVERABLE_SLEEP (name -> what it promises about sleeping).
DELIVERABLES=()
declare -gA DELIVERABLE_SLEEP=()
while read -r _name _sleep _; do
  case $_name in '' | '#'*) continue ;; esac
  DELIVERABLES+=("$_name")
  DELIVERABLE_SLEEP[$_name]=$_sleep
done <modules/deliverables.txt
unset _name _sleep
