# Fills a fresh zet home with a few perches, so the command checks also run
# against a layout that has agents in it. Usage: cmake -DHOME=<dir> -P populate_home.cmake
file(REMOVE_RECURSE "${HOME}")
set(lumery "${HOME}/lumery")

function(perch dir id state pid ready)
  file(MAKE_DIRECTORY "${dir}/inbox")
  file(WRITE "${dir}/info.json"
       "{\"lumo_id\":\"${id}\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"m\",\"pid\":${pid},"
       "\"session_id\":\"s\",\"state\":\"${state}\"}")
  if(ready)
    file(WRITE "${dir}/ready" "")
  endif()
  file(WRITE "${dir}/inbox/a.msg" "hello")
endfunction()

perch("${lumery}/alpha" alpha listener "\"text-pid\"" TRUE)
perch("${lumery}/alpha/nested/alpha-avel" alpha-avel avel 0 TRUE)
perch("${lumery}/alpha/nested/alpha-w1" alpha-w1 working 0 FALSE)
perch("${lumery}/beta" beta live 0 FALSE)
perch("${lumery}/gamma-spine" gamma-spine spine 0 TRUE)
file(MAKE_DIRECTORY "${lumery}/no-record")
file(WRITE "${lumery}/no-record/ready" "")
file(MAKE_DIRECTORY "${HOME}/status")
file(WRITE "${HOME}/status/.avel-wrapper-x.pid" "0")
file(WRITE "${lumery}/.session-cache" "s1\talpha\n")
