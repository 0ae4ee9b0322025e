#!/usr/bin/env bash
# The body-composition and lung commands in the real program: the pydicom abdomen phantom is opened
# through the DICOM browser (its Hounsfield units made unsigned with the offered bias of 1024) and
# "Segment Whole Fat mask" adds the whole fat and the body; then the chest phantom is opened the
# same way and "Lung (CT) > Lung segmentation" adds the left and the right lung.
#   sourced by tests/support/program_test.sh with its data: <phantom script>
printf '[Settings]\nWindowPos=0:1:-1:-1:-1:-1:0:0:1200:900\n' > "$folder/Tarnwick.ini"

/usr/bin/python3 "$1" abdomen "$folder/abdomen"
/usr/bin/python3 "$1" chest "$folder/chest"

cat > "$folder/script.txt" <<SCRIPT
files $folder/abdomen/series
menu-start File/Open DICOM folder : Single Document
wait-dialog DICOM Tree
wait-idle
select-row Abdomen phantom
press Load
wait-dialog Specify value
press OK
wait-idle
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 1
accept-dialog CT Fat Segmentation
menu Workflows > CT Abdominal Segmentation > Segment Whole Fat mask
wait-idle
expect-layers 3
expect-layer 1 auto whole fat 3D
expect-layer 2 auto body 3D
files $folder/chest/series
menu-start File/Open DICOM folder : Single Document
wait-dialog DICOM Tree
wait-idle
select-row Chest phantom
press Load
wait-dialog Specify value
press OK
wait-idle
expect-documents 2
expect-layers 1
accept-dialog Lung and Trachea Segmentation 4D
menu Workflows > Lung (CT) > Lung segmentation
wait-idle
expect-layers 3
expect-layer 1 left lung
expect-layer 2 right lung
answer No
answer No
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
echo "Segment Whole Fat mask and Lung segmentation ran from the menus on the DICOM phantoms"
