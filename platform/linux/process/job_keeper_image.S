// The keeper program's file (job_keeper.cpp, linked statically), carried inside every program
// that starts job children; process_keeper.cpp runs it from a sealed memory file.
  .section .rodata
  .balign 16
  .global talvero_job_keeper_image
  .global talvero_job_keeper_image_end
talvero_job_keeper_image:
  .incbin TALVERO_JOB_KEEPER_FILE
talvero_job_keeper_image_end:
  .byte 0
  .section .note.GNU-stack, "", @progbits
